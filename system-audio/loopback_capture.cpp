#include "system-audio/loopback_capture.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "audio-engine/thread_name.hpp"

namespace quillora::system_audio {
namespace {

constexpr auto k_poll_interval = std::chrono::milliseconds(5);
constexpr const char* k_thread_name = "quillora-system";

// "[WindowsSystemAudio] {text}\n" as one write: the standard error stream is unbuffered, so one
// fwrite is one write of the descriptor, and lines that other threads write never split it.
void write_failure_line(const std::string& text) {
  const std::string line = "[WindowsSystemAudio] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_failure(const SystemAudioError& error, std::unique_ptr<loopback_endpoint>& endpoint,
                    const system_audio_callback& callback) {
  endpoint.reset();
  const std::string text = error.text();
  callback(error_event{text});
  write_failure_line(text);
}

// The root of a capture thread. An exception out of the capture (a platform call, the buffers, or
// the callback itself) takes the failure path: the endpoint is released by unwinding, then one
// Error event and the stderr line, unless the capture had already delivered its last event (the
// callback threw while taking it). `running` stays set, as after any failure.
void run_capture_thread(const std::shared_ptr<std::atomic<bool>>& running,
                        std::uint32_t target_rate, const system_audio_callback& callback,
                        const loopback_endpoint_factory& factory) noexcept {
  audio_engine::set_current_thread_name(k_thread_name);
  bool ended = false;
  const char* cause = nullptr;
  try {
    const system_audio_callback tracked = [&](SystemAudioEvent event) {
      ended = ended || !std::holds_alternative<audio_event>(event);
      callback(std::move(event));
    };
    run_loopback_capture(running, target_rate, tracked, factory);
    return;
  } catch (const std::bad_alloc&) {
    cause = "out of memory";
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown exception";
  }
  if (ended) {
    return;
  }
  try {
    const std::string text =
        SystemAudioError::platform(std::string("capture thread failed: ") + cause).text();
    try {
      callback(error_event{text});
    } catch (...) {
      // The receiver could not take the error; the line below still tells.
    }
    write_failure_line(text);
  } catch (...) {
    std::fputs("[WindowsSystemAudio] Platform error: capture thread failed\n", stderr);
  }
}

SystemAudioError step_failed(const char* step, const platform_error& e) {
  return SystemAudioError::platform(std::string(step) + " failed: " + e.text);
}

}  // namespace

std::vector<std::uint8_t> packet_to_pcm16(const loopback_packet& packet, std::uint16_t channels,
                                          sample_kind kind, LinearResampler& resampler) {
  return resampler.process_frames(packet.silent ? nullptr : packet.data, packet.frames, channels,
                                  kind);
}

void run_loopback_capture(const std::shared_ptr<std::atomic<bool>>& running,
                          std::uint32_t target_rate, const system_audio_callback& callback,
                          const loopback_endpoint_factory& factory) {
  std::unique_ptr<loopback_endpoint> endpoint;
  auto made = factory();
  if (!made) {
    report_failure(made.error(), endpoint, callback);
    return;
  }
  endpoint = std::move(*made);

  const auto format = endpoint->open();
  if (!format) {
    report_failure(format.error(), endpoint, callback);
    return;
  }
  const auto kind = check_mix_format(*format);
  if (!kind) {
    report_failure(kind.error(), endpoint, callback);
    return;
  }
  if (auto started = endpoint->start(); !started) {
    report_failure(started.error(), endpoint, callback);
    return;
  }
  LinearResampler resampler(static_cast<double>(format->sample_rate),
                            static_cast<double>(target_rate));

  while (running->load()) {
    auto size = endpoint->next_packet_size();
    if (!size) {
      report_failure(step_failed("GetNextPacketSize", size.error()), endpoint, callback);
      return;
    }
    if (*size == 0) {
      std::this_thread::sleep_for(k_poll_interval);
      continue;
    }
    while (*size != 0 && running->load()) {
      const auto packet = endpoint->get_buffer();
      if (!packet) {
        // The buffer was never obtained, so it is not released either.
        report_failure(step_failed("GetBuffer", packet.error()), endpoint, callback);
        return;
      }
      auto bytes = packet_to_pcm16(*packet, format->channels, *kind, resampler);
      if (!bytes.empty()) {
        callback(audio_event{std::move(bytes)});
      }
      if (auto released = endpoint->release_buffer(packet->frames); !released) {
        report_failure(step_failed("ReleaseBuffer", released.error()), endpoint, callback);
        return;
      }
      size = endpoint->next_packet_size();
      if (!size) {
        report_failure(step_failed("GetNextPacketSize", size.error()), endpoint, callback);
        return;
      }
    }
  }

  endpoint->stop();
  callback(stopped_event{"stopped"});
  endpoint.reset();
}

LoopbackSystemAudio::LoopbackSystemAudio(loopback_endpoint_factory factory)
    : m_factory(std::move(factory)), m_running(std::make_shared<std::atomic<bool>>(false)) {}

LoopbackSystemAudio::~LoopbackSystemAudio() {
  if (m_running->load()) {
    (void)stop();
  }
}

system_audio_result<std::vector<SystemAudioSource>> LoopbackSystemAudio::list_sources() {
  return std::vector<SystemAudioSource>{{"default-output", "Default system audio", std::nullopt}};
}

system_audio_result<void> LoopbackSystemAudio::start(SystemAudioFilter filter, AudioFormat format,
                                                     system_audio_callback callback) {
  // Held through the whole start and stop, so a start never reuses the flag while the previous
  // capture thread is still finishing.
  std::lock_guard lock(m_thread_mutex);
  if (m_running->load()) {
    return SystemAudioError::already_running();
  }
  if (format.channels != 1 || format.bits_per_sample != 16) {
    return SystemAudioError::configuration(
        "Windows STT loopback currently outputs mono pcm_s16le only");
  }
  const bool whole_output = std::holds_alternative<AllSystemAudio>(filter) ||
                            (std::holds_alternative<SourceFilter>(filter) &&
                             std::get<SourceFilter>(filter).id == "default-output");
  if (!whole_output) {
    return SystemAudioError::configuration(
        "Per-application loopback capture is not implemented on Windows; use all system audio");
  }
  m_running->store(true);
  try {
    m_thread = std::thread(
        [running = m_running, rate = format.sample_rate, callback = std::move(callback),
         factory = m_factory] { run_capture_thread(running, rate, callback, factory); });
  } catch (const std::system_error& e) {
    m_running->store(false);
    return SystemAudioError::platform(std::string("capture thread could not be created: ") +
                                      e.what());
  }
  return {};
}

system_audio_result<void> LoopbackSystemAudio::stop() {
  std::lock_guard lock(m_thread_mutex);
  if (!m_running->exchange(false)) {
    return SystemAudioError::not_running();
  }
  if (m_thread.joinable()) {
    m_thread.join();
  }
  return {};
}

}  // namespace quillora::system_audio
