#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "audio-engine/capture_source.hpp"
#include "backend/audio/controller.hpp"
#include "backend/audio/synthetic_capture_slot.hpp"
#include "backend/commands/capture_results.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/error/app_error.hpp"
#include "backend/stt/manager.hpp"

// The capture commands of the controls window: the system-audio sources and permission, system
// audio switched on and off beside (or before) a session, and the synthetic test tone.
//
// Executor: every body is a coroutine for the run-time's worker threads, run by the dispatcher as
// a task of its own. The audio controller's calls and the tone's start and stop block (a device,
// a capture thread to wait for), so they run on the blocking pool; no controller lock is held
// while the speech-to-text manager is awaited.
//
// Lifetime: the caller keeps every object it passes alive until the body's await ends (the
// installed bodies hold shares of them).
//
// Concurrency: two commands may run at once. The controller's own slot lock orders starts and
// stops of system audio; the slot's lock orders the synthetic commands.
namespace quillora::commands {

using audio::synthetic_capture_slot;

// The synthetic tone's callback: releases the event (chunk or error text) and returns, so the
// tone reaches neither the audio router nor the speech-to-text connection. Stateless; called on
// the tone's own thread.
inline void discard_capture_event(audio_engine::CaptureEvent event) noexcept {
  (void)event;
}

template <class T>
using capture_outcome = boost::system::result<T, error::AppError>;

// Builds a stopped synthetic tone with the given settings.
using synthetic_source_factory =
    std::function<std::unique_ptr<audio_engine::CaptureSource>(audio_engine::CaptureConfig)>;

// The 440 Hz tone of audio-engine/synthetic.hpp.
[[nodiscard]] std::unique_ptr<audio_engine::CaptureSource> make_synthetic_source(
    audio_engine::CaptureConfig config);

// A fresh backend's permission status; never fails.
boost::asio::awaitable<SystemAudioPermission> check_system_audio_permission(
    audio::AudioController& audio);

// Granted when the backend's request is granted, else its status. The controller's error, should
// it give one, is the failure.
boost::asio::awaitable<capture_outcome<SystemAudioPermission>> request_system_audio_permission(
    audio::AudioController& audio);

// The controller's list; its error ("list_system_sources_failed") otherwise.
boost::asio::awaitable<capture_outcome<std::vector<system_audio::SystemAudioSource>>>
list_system_audio_sources(audio::AudioController& audio);

// Starts system audio with `filter` (none, blank or "default-output": the whole default output),
// then reports its rate, 16000 Hz, to the speech-to-text manager. Fails with the controller's
// error ("system_audio_already_running", "unsupported_source_filter", "system_audio_start_failed"),
// nothing started; or with the manager's ("sample_rate_change_requires_new_key", ...), after
// system audio was stopped again as a requested stop (its end is not reported, a failure of that
// stop is dropped).
boost::asio::awaitable<capture_outcome<CaptureStatus>> start_system_audio(
    audio::AudioController& audio, stt::SttManager& stt, std::optional<std::string> filter);

// Stops system audio ("system_audio_not_running", "system_audio_stop_failed": the manager is told
// nothing). While a microphone is held the stream goes on with it alone, so the manager is told
// the rate of the microphone's chunks; its failure is the reply, system audio staying stopped.
boost::asio::awaitable<capture_outcome<CaptureStatus>> stop_system_audio(
    audio::AudioController& audio, stt::SttManager& stt);

// Under the slot's lock: a tone already held answers "capturing" and nothing else happens;
// otherwise a tone of {4096, 16000, 1} from `make` is started with discard_capture_event and kept
// in the slot. A refused start: "synthetic_start_failed" with the capture error's text, the slot
// left empty.
boost::asio::awaitable<capture_outcome<CaptureStatus>> start_synthetic_capture(
    synthetic_capture_slot& slot, const synthetic_source_factory& make = make_synthetic_source);

// Takes the tone out of the slot (empty: "synthetic_not_running", "Capture not running"), lets
// the lock go and stops and releases the tone: "idle", or "synthetic_stop_failed" with the
// capture error's text. The slot is empty afterwards either way.
boost::asio::awaitable<capture_outcome<CaptureStatus>> stop_synthetic_capture(
    synthetic_capture_slot& slot);

// What the seven capture commands work on.
struct capture_command_parts {
  std::shared_ptr<audio::AudioController> audio;
  std::shared_ptr<stt::SttManager> stt;
  std::shared_ptr<synthetic_capture_slot> synthetic;
  synthetic_source_factory make_synthetic = make_synthetic_source;
};

// Puts the seven capture commands' bodies into `bodies`: each reads its arguments ("filter" of
// start_system_audio), runs its body above and replies with the result's JSON or the error's
// command object. The bodies hold shares of `parts`. Every member of `parts` must be set
// (std::invalid_argument otherwise).
void install_capture_commands(command_bodies& bodies, const capture_command_parts& parts);

}  // namespace quillora::commands
