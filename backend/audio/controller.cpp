#include "backend/audio/controller.hpp"

#include <string>
#include <utility>

#include "audio-engine/capture.hpp"
#include "backend/audio/audio_errors.hpp"
#include "backend/audio/microphone_resampler.hpp"
#include "backend/text/unicode.hpp"
#include "system-audio/loopback_capture.hpp"

namespace quillora::audio {

using audio_engine::CaptureError;
using audio_engine::CaptureEvent;
using system_audio::SystemAudioError;
using system_audio::SystemAudioEvent;

namespace detail {

// One system-audio capture: its generation of the running flag and whether its end was asked for.
struct system_audio_capture {
  system_audio_capture(AudioRouter r, std::shared_ptr<capture_flag> flag, std::uint64_t gen,
                       runtime::broadcast<AppError>::sender tx, std::uint32_t rate)
      : router(std::move(r)),
        running(std::move(flag)),
        generation(gen),
        errors(std::move(tx)),
        sample_rate(rate) {}

  AudioRouter router;
  std::shared_ptr<capture_flag> running;
  std::uint64_t generation;
  std::atomic<bool> stop_requested{false};
  runtime::broadcast<AppError>::sender errors;
  std::uint32_t sample_rate = 16000;  // stamped on every chunk: the rate the controller asked for
};

}  // namespace detail

namespace {

constexpr std::uint32_t k_system_audio_rate = 16000;
constexpr std::string_view k_default_output = "default-output";

// What a microphone callback holds, by shared reference. The resampler brings every chunk to
// 16 kHz before it enters the router; it is used from the layer's callback thread only, under its
// own lock.
struct microphone_callback_state {
  microphone_callback_state(AudioRouter r, std::shared_ptr<capture_flag> flag, std::uint64_t gen,
                            runtime::broadcast<AppError>::sender tx)
      : router(std::move(r)), running(std::move(flag)), generation(gen), errors(std::move(tx)) {}

  AudioRouter router;
  std::shared_ptr<capture_flag> running;
  std::uint64_t generation;
  runtime::broadcast<AppError>::sender errors;
  std::mutex resampler_mutex;
  microphone_resampler resampler;  // guarded by resampler_mutex
};

// The callbacks, on the sources' capture threads. They take none of the controller's locks: they
// push into the router, clear their own generation of the running flag, and send on the error
// broadcast, always clearing the flag before reporting, so a receiver of the error already sees it
// clear.
void on_microphone_event(microphone_callback_state& state, CaptureEvent event) {
  if (auto* chunk = std::get_if<audio_engine::AudioChunk>(&event)) {
    // Every router chunk is 16 kHz, so both inputs can share one stream.
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard lock(state.resampler_mutex);
      bytes = state.resampler.process(chunk->bytes, chunk->sample_rate);
    }
    if (!bytes.empty()) {
      state.router.push(InputKind::microphone, microphone_resampler::k_target_rate,
                        std::move(bytes));
    }
    return;
  }
  auto& failure = std::get<audio_engine::capture_error_event>(event);
  state.running->clear(state.generation);
  // Every error of the current capture is reported, also during its stop; one of a capture that a
  // later start has replaced would be taken for the new capture's.
  if (state.running->current(state.generation)) {
    state.errors.send(microphone_capture_failed(std::move(failure.text)));
  }
}

void on_system_audio_event(detail::system_audio_capture& state, SystemAudioEvent event) {
  if (auto* audio = std::get_if<system_audio::audio_event>(&event)) {
    state.router.push(InputKind::system, state.sample_rate, std::move(audio->bytes));
    return;
  }
  state.running->clear(state.generation);
  if (state.stop_requested.load()) {
    return;  // the end was asked for
  }
  if (auto* stopped = std::get_if<system_audio::stopped_event>(&event)) {
    state.errors.send(system_audio_ended(std::move(stopped->reason)));
  } else {
    state.errors.send(
        system_audio_capture_failed(std::move(std::get<system_audio::error_event>(event).text)));
  }
}

}  // namespace

AppError app_error_from_capture(std::string_view code, CaptureError error) {
  return AppError::with_message(code, "audio", error.text(), true, k_microphone_devices_action);
}

AppError app_error_from_system_audio(std::string_view code, SystemAudioError error) {
  return AppError::with_message(code, "system_audio", error.text(), true,
                                k_system_audio_permissions_action);
}

app_result<system_audio::SystemAudioFilter> parse_system_audio_filter(
    std::optional<std::string_view> filter) {
  const std::string_view trimmed = filter ? text::trim_white_space(*filter) : std::string_view{};
  if (trimmed.empty() || trimmed == k_default_output) {
    return app_result<system_audio::SystemAudioFilter>(boost::system::in_place_value,
                                                       system_audio::AllSystemAudio{});
  }
  return unsupported_source_filter();
}

AudioController::AudioController(AudioRouter router)
    : AudioController(
          std::move(router),
          [] {
            return std::make_unique<audio_engine::MicrophoneCapture>(
                audio_engine::CaptureConfig{4096, 16000, 1});
          },
          [] { return system_audio::make_platform_system_audio(); }) {}

AudioController::AudioController(AudioRouter router, microphone_factory microphone,
                                 system_audio_factory system_audio)
    : m_router(std::move(router)),
      m_microphone_factory(std::move(microphone)),
      m_system_audio_factory(std::move(system_audio)),
      m_microphone_running(std::make_shared<capture_flag>()),
      m_system_audio_running(std::make_shared<capture_flag>()),
      // The receiver made with the channel goes at once; receivers subscribe later.
      m_errors(runtime::broadcast<AppError>::create(k_audio_error_capacity).first) {}

AudioController::~AudioController() {
  // Tearing down is a requested end: the backend's last Stopped event is not reported.
  std::lock_guard lock(m_system_audio_mutex);
  if (m_system_audio_capture) {
    m_system_audio_capture->stop_requested.store(true);
  }
}

audio_engine::capture_result<std::uint32_t> AudioController::start_microphone() {
  std::lock_guard lock(m_microphone_mutex);
  if (m_microphone) {
    return CaptureError::already_running();
  }
  auto source = m_microphone_factory();
  // Begun before the start, so a chunk or error that arrives during the start finds it set.
  const std::uint64_t generation = m_microphone_running->begin();
  auto callback_state = std::make_shared<microphone_callback_state>(m_router, m_microphone_running,
                                                                    generation, m_errors);
  auto started = source->start([callback_state](CaptureEvent event) {
    on_microphone_event(*callback_state, std::move(event));
  });
  if (!started) {
    m_microphone_running->clear(generation);
    m_errors.send(microphone_start_failed(started.error().text()));
    return started.error();
  }
  const std::uint32_t rate = source->sample_rate();
  m_microphone = std::move(source);
  m_microphone_generation = generation;
  return rate;
}

audio_engine::capture_result<void> AudioController::stop_microphone() {
  std::unique_ptr<audio_engine::CaptureSource> source;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_microphone_mutex);
    source = std::move(m_microphone);
    generation = m_microphone_generation;
  }
  if (!source) {
    return CaptureError::not_running();
  }
  auto stopped = source->stop();
  m_microphone_running->clear(generation);  // unless a later start has begun its own
  source.reset();
  return stopped;
}

bool AudioController::microphone_active() const {
  std::lock_guard lock(m_microphone_mutex);
  return m_microphone != nullptr;
}

bool AudioController::microphone_running() const {
  // Read first without the lock, so a clear flag never waits for a start holding it.
  if (!m_microphone_running->running()) {
    return false;
  }
  std::lock_guard lock(m_microphone_mutex);
  if (!m_microphone) {
    return false;
  }
  const auto running = m_microphone->is_running();
  return running && *running;
}

std::optional<std::uint32_t> AudioController::microphone_sample_rate() const {
  std::lock_guard lock(m_microphone_mutex);
  if (!m_microphone) {
    return std::nullopt;
  }
  return m_microphone->sample_rate();
}

app_result<void> AudioController::start_system_audio(std::optional<std::string_view> filter) {
  std::lock_guard lock(m_system_audio_mutex);
  if (m_system_audio) {
    return system_audio_already_running();
  }
  auto parsed = parse_system_audio_filter(filter);
  if (!parsed) {
    return parsed.error();
  }
  auto backend = m_system_audio_factory();
  const std::uint64_t generation = m_system_audio_running->begin();
  auto capture = std::make_shared<detail::system_audio_capture>(
      m_router, m_system_audio_running, generation, m_errors, k_system_audio_rate);
  auto started = backend->start(
      std::move(*parsed), system_audio::AudioFormat{k_system_audio_rate, 1, 16},
      [capture](SystemAudioEvent event) { on_system_audio_event(*capture, std::move(event)); });
  if (!started) {
    m_system_audio_running->clear(generation);
    return system_audio_start_failed(started.error().text());
  }
  m_system_audio = std::move(backend);
  m_system_audio_capture = std::move(capture);
  return {};
}

app_result<void> AudioController::stop_system_audio() {
  std::unique_ptr<system_audio::SystemAudioBackend> backend;
  std::shared_ptr<detail::system_audio_capture> capture;
  {
    // Released before the backend's stop, which waits for the capture thread and its callback.
    std::lock_guard lock(m_system_audio_mutex);
    backend = std::move(m_system_audio);
    capture = std::move(m_system_audio_capture);
  }
  if (!backend) {
    return system_audio_not_running();
  }
  capture->stop_requested.store(true);
  app_result<void> result;
  if (auto stopped = backend->stop(); !stopped) {
    result = system_audio_stop_failed(stopped.error().text());
  }
  m_system_audio_running->clear(capture->generation);  // unless a later start has begun its own
  backend.reset();
  return result;
}

bool AudioController::system_audio_active() const {
  std::lock_guard lock(m_system_audio_mutex);
  return m_system_audio != nullptr;
}

app_result<std::vector<system_audio::SystemAudioSource>> AudioController::list_system_sources() {
  auto backend = m_system_audio_factory();
  auto sources = backend->list_sources();
  if (!sources) {
    return list_system_sources_failed(sources.error().text());
  }
  return std::move(*sources);
}

app_result<system_audio::PermissionStatus> AudioController::request_system_audio_permission() {
  auto backend = m_system_audio_factory();
  if (backend->request_permission()) {
    return system_audio::PermissionStatus::granted;
  }
  return backend->permission_status();
}

system_audio::PermissionStatus AudioController::system_audio_permission() {
  return m_system_audio_factory()->permission_status();
}

runtime::broadcast<AppError>::receiver AudioController::subscribe_errors() {
  return m_errors.subscribe();
}

}  // namespace quillora::audio
