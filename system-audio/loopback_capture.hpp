#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "system-audio/linear_resampler.hpp"
#include "system-audio/loopback_endpoint.hpp"
#include "system-audio/system_audio_backend.hpp"

namespace quillora::system_audio {

// One packet's step of the capture loop: its frames (`channels` interleaved samples of `kind` each)
// downmixed, or silence for a silent packet, then resampled and converted by `resampler`. Returns
// the s16le bytes to send, possibly none.
std::vector<std::uint8_t> packet_to_pcm16(const loopback_packet& packet, std::uint16_t channels,
                                          sample_kind kind, LinearResampler& resampler);

// The body of one capture thread: set-up, the polling loop (5 ms sleeps while no packet is ready),
// downmix, resampling to `target_rate`, conversion, and the end of the capture. Ends normally
// (Stopped("stopped")) when `running` is found clear; on a failure it releases the endpoint, sends
// Error(text), writes "[WindowsSystemAudio] {text}" to the standard error stream as one write and
// leaves `running` set. Exceptions pass through to the caller (the capture thread's root).
void run_loopback_capture(const std::shared_ptr<std::atomic<bool>>& running,
                          std::uint32_t target_rate, const system_audio_callback& callback,
                          const loopback_endpoint_factory& factory);

// The system-audio backend over a loopback endpoint: one capture thread ("quillora-system") per
// start, which catches at its root: an exception there (a platform call, running out of memory,
// or one thrown by the callback) ends the capture like any failure, with the Error event
// "Platform error: capture thread failed: {cause}" and its stderr line.
//
// States: idle (flag clear, no thread); capturing (flag set, thread); failed (the thread ended on
// an error: flag still set, so `start` refuses until `stop`). `stop` clears the flag and waits for
// the thread, which finishes at most its current packet and delivers Stopped first. Destruction
// does what `stop` does, silently.
class LoopbackSystemAudio final : public SystemAudioBackend {
 public:
  explicit LoopbackSystemAudio(loopback_endpoint_factory factory);
  ~LoopbackSystemAudio() override;

  LoopbackSystemAudio(const LoopbackSystemAudio&) = delete;
  LoopbackSystemAudio& operator=(const LoopbackSystemAudio&) = delete;

  // Always the one source "default-output"; touches no device.
  system_audio_result<std::vector<SystemAudioSource>> list_sources() override;
  // Returns once the capture thread exists; device and format problems arrive as an Error event.
  system_audio_result<void> start(SystemAudioFilter filter, AudioFormat format,
                                  system_audio_callback callback) override;
  system_audio_result<void> stop() override;
  PermissionStatus permission_status() override { return PermissionStatus::granted; }
  bool request_permission() override { return true; }

 private:
  loopback_endpoint_factory m_factory;
  std::shared_ptr<std::atomic<bool>> m_running;
  std::mutex m_thread_mutex;
  std::thread m_thread;  // guarded by m_thread_mutex
};

// The platform's backend (Linux: the monitor of the default PulseAudio sink).
std::unique_ptr<SystemAudioBackend> make_platform_system_audio();

// The name of that backend as the controls page shows it, before " · default output":
// "PulseAudio Monitor" on Linux (the Windows backend's is "WASAPI Loopback").
[[nodiscard]] std::string_view platform_system_audio_label();

}  // namespace quillora::system_audio
