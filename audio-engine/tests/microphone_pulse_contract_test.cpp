// The microphone on a private PulseAudio server under the capture-source contract: the default
// source is the monitor of the null sink "micfeed"; without the device, no server answers.
#include <memory>
#include <stdexcept>

#include "audio-engine/capture.hpp"
#include "testing/contracts/capture_source_contract.hpp"
#include "testing/pulse_daemon.hpp"

namespace quillora::audio_engine {
namespace {

using testing::capture_source_under_test;
using testing::CaptureSourceContract;
using testing::pulse_daemon;

capture_source_under_test pulse_microphone() {
  capture_source_under_test source;
  source.name = "PulseMicrophone";
  source.environment = [](bool with_device) -> std::shared_ptr<void> {
    auto server = std::make_shared<pulse_daemon>();
    if (with_device && !server->start()) {
      throw std::runtime_error("the private sound server did not start");
    }
    return server;
  };
  source.make = [] {
    return std::make_unique<MicrophoneCapture>(CaptureConfig{4096, 16000, 1});
  };
  source.has_device = true;
  // Its stop waits for the worker and the stream.
  source.settle = std::chrono::milliseconds(0);
  return source;
}

INSTANTIATE_TEST_SUITE_P(Pulse, CaptureSourceContract, ::testing::Values(pulse_microphone()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::audio_engine
