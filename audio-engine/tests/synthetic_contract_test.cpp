// The synthetic tone under the capture-source contract.
#include <chrono>
#include <memory>

#include "audio-engine/synthetic.hpp"
#include "testing/contracts/capture_source_contract.hpp"

namespace quillora::audio_engine {
namespace {

using testing::capture_source_under_test;
using testing::CaptureSourceContract;

// Chunks of 100 ms rather than the application's 256 ms, so that each case takes a few hundred
// milliseconds of tone.
constexpr CaptureConfig k_config{1600, 16000, 1};

capture_source_under_test synthetic() {
  capture_source_under_test source;
  source.name = "Synthetic";
  source.make = [] {
    return std::make_unique<SyntheticCapture>(k_config);
  };
  source.has_device = false;
  // Its stop does not wait: the worker may still finish one chunk and its pause.
  source.settle = chunk_duration(k_config.chunk_frames, k_config.sample_rate);
  return source;
}

INSTANTIATE_TEST_SUITE_P(Synthetic, CaptureSourceContract, ::testing::Values(synthetic()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::audio_engine
