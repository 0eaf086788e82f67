#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "audio-engine/capture_source.hpp"
#include "backend/audio/capture_flag.hpp"
#include "backend/audio/router.hpp"
#include "backend/error/app_error.hpp"
#include "backend/runtime/broadcast.hpp"
#include "system-audio/system_audio_backend.hpp"

namespace quillora::audio {

using error::AppError;

namespace detail {
struct system_audio_capture;  // what one system-audio capture shares with its callback
}  // namespace detail

template <class T>
using app_result = boost::system::result<T, AppError>;

using microphone_factory = std::function<std::unique_ptr<audio_engine::CaptureSource>()>;
using system_audio_factory = std::function<std::unique_ptr<system_audio::SystemAudioBackend>()>;

// The size of the controller's error broadcast.
inline constexpr std::size_t k_audio_error_capacity = 32;

// The text form of a source filter: blank (after trimming Unicode white space) or exactly
// "default-output" means the whole default output; anything else is refused.
app_result<system_audio::SystemAudioFilter> parse_system_audio_filter(
    std::optional<std::string_view> filter);

// Maps the capture errors to application errors with the given code; they consume the error.
AppError app_error_from_capture(std::string_view code, audio_engine::CaptureError error);
AppError app_error_from_system_audio(std::string_view code, system_audio::SystemAudioError error);

// Owns the two capture sources that can feed a session (microphone and system audio): creates
// each on demand through its factory, starts it with a callback that pushes into the router, keeps
// the started source in its slot until it is stopped, and reports capture failures on a broadcast
// of 32 entries.
//
// Every operation is synchronous and callable from any thread. A slot lock is held across a
// source's start (the callbacks never take it) and released before a source's stop (which waits
// for the capture thread's last callback). A capture that ends on its own leaves its source in the
// slot with the running flag clear: it stays active until stopped.
//
// Overlap: once a stop has taken its source out of the slot, a start may come in while that stop
// is still inside the back end's stop. Each capture is a generation of its own (`capture_flag`):
// the events and the end of the earlier capture change neither the new capture's running flag nor
// its reports. What the earlier capture sends while being stopped is treated as part of a requested
// stop (system audio: not reported) or, once superseded, dropped from the error broadcast.
class AudioController {
 public:
  // The platform's microphone ({4096, 16000, 1}) and system-audio backend.
  explicit AudioController(AudioRouter router);
  AudioController(AudioRouter router, microphone_factory microphone,
                  system_audio_factory system_audio);
  ~AudioController();

  AudioController(const AudioController&) = delete;
  AudioController& operator=(const AudioController&) = delete;

  // The microphone's own rate (the device's), or its CaptureError. A failed start is also
  // broadcast as "microphone_start_failed"; AlreadyRunning is not.
  audio_engine::capture_result<std::uint32_t> start_microphone();
  audio_engine::capture_result<void> stop_microphone();
  bool microphone_active() const;
  bool microphone_running() const;
  std::optional<std::uint32_t> microphone_sample_rate() const;

  app_result<void> start_system_audio(std::optional<std::string_view> filter);
  app_result<void> stop_system_audio();
  bool system_audio_active() const;

  // These use a fresh backend and leave a running capture alone.
  app_result<std::vector<system_audio::SystemAudioSource>> list_system_sources();
  app_result<system_audio::PermissionStatus> request_system_audio_permission();
  system_audio::PermissionStatus system_audio_permission();

  // A receiver that sees every error sent from now on.
  runtime::broadcast<AppError>::receiver subscribe_errors();

  // Read by the audio-error bridge without any lock.
  bool system_audio_running() const { return m_system_audio_running->running(); }
  bool microphone_running_flag() const { return m_microphone_running->running(); }

 private:
  AudioRouter m_router;
  microphone_factory m_microphone_factory;
  system_audio_factory m_system_audio_factory;
  // Shared with the callbacks, which outlive neither their source nor these.
  std::shared_ptr<capture_flag> m_microphone_running;
  std::shared_ptr<capture_flag> m_system_audio_running;
  runtime::broadcast<AppError>::sender m_errors;

  mutable std::mutex m_microphone_mutex;
  std::unique_ptr<audio_engine::CaptureSource> m_microphone;  // guarded by m_microphone_mutex
  std::uint64_t m_microphone_generation = 0;                  // guarded by m_microphone_mutex
  mutable std::mutex m_system_audio_mutex;
  std::unique_ptr<system_audio::SystemAudioBackend>
      m_system_audio;  // guarded by m_system_audio_mutex
  std::shared_ptr<detail::system_audio_capture>
      m_system_audio_capture;  // guarded by m_system_audio_mutex
};

}  // namespace quillora::audio
