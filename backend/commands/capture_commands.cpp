/*
 * Runs the commands for system audio and the synthetic tone and turns their outcomes into replies.
 * install_capture_commands stores a lambda per command; calling it creates a reply coroutine that
 * holds its own shares, awaits the matching operation and encodes the result or the error. The
 * operations send blocking device calls to the pool through runtime::run_blocking. System audio is
 * started before the speech-to-text manager is told the rate, and stopped again if the manager
 * fails. The tone lives in a slot shared by its start and stop commands.
 */
#include "backend/commands/capture_commands.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "audio-engine/synthetic.hpp"
#include "backend/audio/microphone_resampler.hpp"
#include "backend/commands/arguments.hpp"
#include "backend/page_protocol/page_payloads.hpp"
#include "backend/runtime/blocking.hpp"

namespace quillora::commands {

using audio_engine::CaptureConfig;
using audio_engine::CaptureError;
using audio_engine::CaptureSource;
using boost::asio::awaitable;

namespace {

// Every chunk of either input reaches the router at this rate: the controller asks the
// system-audio backend for it and resamples the microphone to it. The provider is configured for
// the rate of the chunks the stream carries, not for a device's own rate, so this is the rate the
// switching commands report whichever input remains.
constexpr std::uint32_t k_capture_rate = audio::microphone_resampler::k_target_rate;

constexpr CaptureConfig k_synthetic_config{4096, 16000, 1};

template <class T>
command_reply reply_result(capture_outcome<T> outcome) {
  if (!outcome)
    return reply_app_error(std::move(outcome).error());
  return reply_json(to_json(*outcome));
}

// The installed bodies: the shares they take keep the objects alive for the whole call.
awaitable<command_reply> check_permission_reply(std::shared_ptr<audio::AudioController> audio) {
  co_return reply_json(to_json(co_await check_system_audio_permission(*audio)));
}

awaitable<command_reply> request_permission_reply(std::shared_ptr<audio::AudioController> audio) {
  co_return reply_result(co_await request_system_audio_permission(*audio));
}

awaitable<command_reply> list_sources_reply(std::shared_ptr<audio::AudioController> audio) {
  auto sources = co_await list_system_audio_sources(*audio);
  if (!sources)
    co_return reply_app_error(std::move(sources).error());
  co_return reply_json(page_protocol::to_json(*sources));
}

awaitable<command_reply> start_system_audio_reply(const invoke_request& request,
                                                  std::shared_ptr<audio::AudioController> audio,
                                                  std::shared_ptr<stt::SttManager> stt) {
  // The request is held by reference, unlike the shares, so it must still be alive when the
  // coroutine first runs; it is read here before the first wait and not touched afterwards.
  auto filter = command_arg_optional_text(command_item{request.command, "filter", request});
  if (!filter)
    co_return reply_argument_error(filter.error());
  co_return reply_result(co_await start_system_audio(*audio, *stt, std::move(*filter)));
}

awaitable<command_reply> stop_system_audio_reply(std::shared_ptr<audio::AudioController> audio,
                                                 std::shared_ptr<stt::SttManager> stt) {
  co_return reply_result(co_await stop_system_audio(*audio, *stt));
}

// The factory is a copy in this coroutine's frame, because start_synthetic_capture takes it by
// reference and uses it after waiting for the lock.
awaitable<command_reply> start_synthetic_reply(std::shared_ptr<synthetic_capture_slot> slot,
                                               synthetic_source_factory make) {
  co_return reply_result(co_await start_synthetic_capture(*slot, make));
}

awaitable<command_reply> stop_synthetic_reply(std::shared_ptr<synthetic_capture_slot> slot) {
  co_return reply_result(co_await stop_synthetic_capture(*slot));
}

}  // namespace

std::unique_ptr<CaptureSource> make_synthetic_source(CaptureConfig config) {
  return std::make_unique<audio_engine::SyntheticCapture>(config);
}

awaitable<SystemAudioPermission> check_system_audio_permission(audio::AudioController& audio) {
  // Capturing by reference works because this coroutine stays suspended until the pool has
  // finished the call; the other blocking calls below rely on the same.
  const auto status =
      co_await runtime::run_blocking([&audio] { return audio.system_audio_permission(); });
  co_return SystemAudioPermission::from(status);
}

awaitable<capture_outcome<SystemAudioPermission>> request_system_audio_permission(
    audio::AudioController& audio) {
  auto status =
      co_await runtime::run_blocking([&audio] { return audio.request_system_audio_permission(); });
  if (!status)
    co_return std::move(status).error();
  co_return SystemAudioPermission::from(*status);
}

awaitable<capture_outcome<std::vector<system_audio::SystemAudioSource>>> list_system_audio_sources(
    audio::AudioController& audio) {
  auto listed = co_await runtime::run_blocking([&audio] { return audio.list_system_sources(); });
  if (!listed)
    co_return std::move(listed).error();
  co_return std::move(*listed);
}

awaitable<capture_outcome<CaptureStatus>> start_system_audio(audio::AudioController& audio,
                                                             stt::SttManager& stt,
                                                             std::optional<std::string> filter) {
  // The view passed on points into `filter`, which stays in this coroutine's frame until the pool
  // call returns. An absent filter is passed as no value, not as an empty text.
  auto started = co_await runtime::run_blocking([&audio, &filter] {
    return audio.start_system_audio(filter ? std::optional<std::string_view>(*filter)
                                           : std::nullopt);
  });
  if (!started)
    co_return std::move(started).error();
  // Reached only with the device running, so a failed start tells the manager nothing, and a
  // failure here has to undo the start.
  auto reported = co_await stt.ensure_connected(k_capture_rate);
  if (!reported) {
    // A requested stop: its end is not reported, and its own failure would hide the one that
    // matters.
    co_await runtime::run_blocking([&audio] { (void)audio.stop_system_audio(); });
    co_return std::move(reported).error();
  }
  co_return CaptureStatus::capturing();
}

awaitable<capture_outcome<CaptureStatus>> stop_system_audio(audio::AudioController& audio,
                                                            stt::SttManager& stt) {
  // The return type is spelled out because the two returns differ, an error and a bool. The bool
  // tells whether a microphone is still held, asked once the stop has succeeded.
  auto stopped = co_await runtime::run_blocking([&audio]() -> capture_outcome<bool> {
    if (auto result = audio.stop_system_audio(); !result)
      return std::move(result).error();
    return audio.microphone_sample_rate().has_value();
  });
  if (!stopped)
    co_return std::move(stopped).error();
  // This is the microphone flag, not success, which was settled above. With no microphone held the
  // manager is told nothing.
  if (*stopped) {
    if (auto reported = co_await stt.ensure_connected(k_capture_rate); !reported)
      co_return std::move(reported).error();
  }
  co_return CaptureStatus::idle();
}

awaitable<capture_outcome<CaptureStatus>> start_synthetic_capture(
    synthetic_capture_slot& slot, const synthetic_source_factory& make) {
  // Held across the start, so a concurrent start sees the tone this one puts in.
  auto guard = co_await slot.lock.lock();
  // A repeated start counts as success and does not call `make`, so the slot's tone is not
  // replaced while it runs.
  if (slot.source)
    co_return CaptureStatus::capturing();
  // Kept in a local until the start succeeds, so a refused tone does not enter the slot. `make`
  // must return a source, as start is called on it directly.
  std::unique_ptr<CaptureSource> source = make(k_synthetic_config);
  auto started = co_await runtime::run_blocking(
      [&source] { return source->start(audio_engine::capture_callback(discard_capture_event)); });
  if (!started) {
    // Destroying a source may block, so even a refused one is released on the pool; `started`
    // keeps the error meanwhile.
    co_await runtime::run_blocking([&source] { source.reset(); });
    co_return audio::app_error_from_capture("synthetic_start_failed", std::move(started).error());
  }
  slot.source = std::move(source);
  co_return CaptureStatus::capturing();
}

awaitable<capture_outcome<CaptureStatus>> stop_synthetic_capture(synthetic_capture_slot& slot) {
  std::unique_ptr<CaptureSource> source;
  {
    // The lock covers only the move. A second stop then finds the slot empty and reports not
    // running, and a new start need not wait for this tone to end.
    auto guard = co_await slot.lock.lock();
    source = std::move(slot.source);
  }
  if (!source)
    co_return audio::app_error_from_capture("synthetic_not_running", CaptureError::not_running());
  // Released on the pool too: a source may wait for its thread when it goes.
  auto stopped = co_await runtime::run_blocking([&source] {
    // The result is saved first, so the tone is released even if stopping it failed, and the error
    // is still reported.
    auto result = source->stop();
    source.reset();
    return result;
  });
  if (!stopped)
    co_return audio::app_error_from_capture("synthetic_stop_failed", std::move(stopped).error());
  co_return CaptureStatus::idle();
}

void install_capture_commands(command_bodies& bodies, const capture_command_parts& parts) {
  // Checked before the first body is written, so a throw leaves the table as it was.
  if (!parts.audio || !parts.stt || !parts.synthetic || !parts.make_synthetic)
    throw std::invalid_argument(
        "the capture commands need the controller, the manager, the slot and its factory");
  // The enumerator's value is the index, so the table must follow the order of command_id.
  const auto body = [&bodies](command_id id) -> command_body& {
    return bodies[static_cast<std::size_t>(id)];
  };
  // Each lambda copies what it needs out of `parts`, so `parts` itself may go once this returns;
  // each call copies the shares again into its coroutine.
  body(command_id::check_system_audio_permission).async = [audio =
                                                               parts.audio](const invoke_request&) {
    return check_permission_reply(audio);
  };
  body(command_id::request_system_audio_permission).async =
      [audio = parts.audio](const invoke_request&) {
        return request_permission_reply(audio);
      };
  body(command_id::list_system_audio_sources).async = [audio = parts.audio](const invoke_request&) {
    return list_sources_reply(audio);
  };
  // The one body here that passes the request on, since only this command reads an argument.
  body(command_id::start_system_audio).async = [audio = parts.audio,
                                                stt = parts.stt](const invoke_request& request) {
    return start_system_audio_reply(request, audio, stt);
  };
  body(command_id::stop_system_audio).async = [audio = parts.audio,
                                               stt = parts.stt](const invoke_request&) {
    return stop_system_audio_reply(audio, stt);
  };
  body(command_id::start_synthetic_capture).async =
      [slot = parts.synthetic, make = parts.make_synthetic](const invoke_request&) {
        return start_synthetic_reply(slot, make);
      };
  body(command_id::stop_synthetic_capture).async = [slot = parts.synthetic](const invoke_request&) {
    return stop_synthetic_reply(slot);
  };
}

}  // namespace quillora::commands
