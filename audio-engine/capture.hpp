#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio-engine/audio_input.hpp"
#include "audio-engine/capture_source.hpp"

namespace quillora::audio_engine {

namespace detail {
struct microphone_worker_state;
}  // namespace detail

// What opening the default input yields: the built (not yet playing) stream and the device rate.
struct opened_input {
  std::unique_ptr<input_stream> stream;
  std::uint32_t sample_rate = 0;
};

// Opens the default input device of `host` in its own default configuration, with data and error
// callbacks that turn each buffer into one chunk of the first channel and each stream error into
// an Error event on `callback`. Both catch at their root: when a chunk cannot be made or delivered
// (out of memory, or `callback` throws), one Error event "Microphone capture failed: {cause}"
// ends the delivery and later buffers are dropped; the source keeps running until stopped, as
// after any stream error.
capture_result<opened_input> open_default_input(audio_input_host& host,
                                                std::shared_ptr<const capture_callback> callback);

// The default microphone, captured at the device's own rate, first channel only, without
// resampling or buffering: each buffer of the layer becomes one chunk.
//
// Threads: `start` and `stop` run on the caller's thread; a worker thread "quillora-microphone"
// opens and plays the stream, reports the device rate to `start`, and then only waits for the stop
// signal; the layer's own thread runs the data and error callbacks and so the event callback.
// When `stop` returns, the stream is destroyed and no event follows.
class MicrophoneCapture final : public CaptureSource {
 public:
  explicit MicrophoneCapture(CaptureConfig config, std::shared_ptr<audio_input_host> host =
                                                       make_platform_audio_input_host());
  // Destroying a started source signals its worker and returns without waiting; the worker then
  // destroys the stream on its own (it owns everything it touches).
  ~MicrophoneCapture() override;

  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

  // Blocks until the worker has reported (the layer's own waits are bounded).
  capture_result<void> start(capture_callback callback) override;
  // Blocks until the worker thread has ended.
  capture_result<void> stop() override;
  capture_result<bool> is_running() const override;
  // The configured rate until the first successful start, then the device rate of the latest one.
  std::uint32_t sample_rate() const override { return m_sample_rate.load(); }
  const CaptureConfig& config() const override { return m_config; }

 private:
  struct running_worker {
    std::shared_ptr<detail::microphone_worker_state> state;
    std::thread thread;
  };

  CaptureConfig m_config;
  std::shared_ptr<audio_input_host> m_host;
  mutable std::mutex m_slot_mutex;
  std::optional<running_worker> m_worker;  // guarded by m_slot_mutex
  std::atomic<std::uint32_t> m_sample_rate;
};

}  // namespace quillora::audio_engine
