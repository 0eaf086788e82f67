#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio-engine/capture_source.hpp"

namespace quillora::audio_engine {

// One chunk of the 440 Hz test tone at half amplitude: `count` samples at `sample_rate`, starting
// at `phase` (radians), which is advanced past the last sample and kept below 2*pi.
std::vector<float> generate_sine(std::uint64_t count, std::uint32_t sample_rate, float& phase);

// The pause between two tone chunks: the chunk's nominal duration, truncated to whole milliseconds.
std::chrono::milliseconds chunk_duration(std::uint64_t chunk_frames, std::uint32_t sample_rate);

// A capture source that needs no device: a worker thread of its own ("quillora-tone") generates
// the test tone and delivers it in chunks of `chunk_frames` samples, paced to the chunk's duration.
// An exception on the worker (its buffers, or thrown by the callback) ends the tone with one Error
// event ("Stream error: the test tone failed: ..."), after which the source is idle again.
//
// `stop` only clears the running flag and returns at once; the worker notices it at the top of its
// next round (after at most one more chunk and one pause) and only then reports not running.
// Destruction stops a running tone and joins the worker, so the thread never outlives the source.
class SyntheticCapture final : public CaptureSource {
 public:
  explicit SyntheticCapture(CaptureConfig config);
  ~SyntheticCapture() override;

  SyntheticCapture(const SyntheticCapture&) = delete;
  SyntheticCapture& operator=(const SyntheticCapture&) = delete;

  capture_result<void> start(capture_callback callback) override;
  capture_result<void> stop() override;
  capture_result<bool> is_running() const override;
  std::uint32_t sample_rate() const override { return m_config.sample_rate; }
  const CaptureConfig& config() const override { return m_config; }

 private:
  // Shared with the worker. `active` is true from a successful start until the worker has
  // finished; `running` is what `stop` clears; `shutdown` (destruction only) cuts the pause short.
  struct worker_state {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool active = false;
    bool shutdown = false;
    std::atomic<bool> running{false};
  };

  static void run_synthetic_worker(std::shared_ptr<worker_state> state, capture_callback callback,
                                   std::uint64_t chunk_frames, std::uint32_t sample_rate);

  CaptureConfig m_config;
  std::shared_ptr<worker_state> m_state;
  std::thread m_worker;  // guarded by m_state->mutex
};

}  // namespace quillora::audio_engine
