#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/audio/controller.hpp"
#include "backend/audio/router.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/error/error_row.hpp"
#include "backend/lease/manager.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/session/session_runtime.hpp"
#include "backend/stt/manager.hpp"
#include "backend/stt/temp_key_request.hpp"
#include "backend/tts/manager.hpp"
#include "backend/usage/usage_service.hpp"

// The application's session runtime: the operations through which the session coordinator reaches
// device sign-in, the usage lease, speech-to-text, audio capture and translated speech.
//
// Executor: every operation is a coroutine for the io_context's worker threads. The audio
// controller's calls block (a source's start and stop wait for its device and capture thread), so
// they run on the blocking pool. The feed task runs as a task of its own on the speech-to-text
// manager's executor.
//
// Lifetime: every member is a shared handle, so copies of a ShellRuntime share the same router,
// controller, manager and feed-task slot; the application state holds one and the coordinator
// another. The io_context must outlive the feed task, which holds the router and a share of the
// manager until the router is closed and drained.
//
// Concurrency: the coordinator awaits each operation before it starts the next, so the operations
// of one session never overlap. The capture threads push into the router while they run; they
// never touch the feed-task slot.
//
// Audio path: every router chunk is 16 kHz mono whichever source produced it (the controller
// resamples the microphone), so a session always connects the provider at 16000 Hz, whatever rate
// the microphone's device runs at.
namespace quillora::app_shell {

using session::app_result;

// The rate every session configures the provider with: that of every router chunk.
inline constexpr std::uint32_t k_session_sample_rate = 16000;

// How long a stop of the audio path waits for the feed task to drain the closed router before it
// aborts the task (a transport whose send never completes would otherwise hold the stop forever).
// Counted on the speech-to-text manager's clock; well inside the session clean-up's 3 s.
inline constexpr std::chrono::milliseconds k_feed_drain_limit{2000};

// The slot of the session's one audio feed task. The lock is held while the handle is stored or
// taken, and, when a stop waits for the task, across that wait, so a new start cannot slip a task
// in while the old one winds down.
struct feed_task_slot {
  runtime::async_mutex lock;
  std::optional<runtime::join_handle<void>> task;  // guarded by lock
};

// Everything a ShellRuntime reaches. The optional managers are null when the configuration left
// them out.
struct shell_runtime_parts {
  std::optional<std::string> relay_url;
  audio::AudioRouter router{128};
  std::shared_ptr<audio::AudioController> audio;
  std::shared_ptr<stt::SttManager> stt;
  // Null only in tests that drive no translated speech: switching it then changes nothing.
  std::shared_ptr<tts::tts_service> tts;
  std::shared_ptr<lease::LeaseManager> lease;
  std::shared_ptr<feed_task_slot> feed_task = std::make_shared<feed_task_slot>();
  std::shared_ptr<usage::usage_service> usage;
  std::shared_ptr<device_auth::device_session> device_auth;
  // For the temporary-key request of connect_stt (tests add their certificate authority).
  stt::TempKeyRequestOptions temp_key_options;
  std::chrono::milliseconds feed_drain_limit = k_feed_drain_limit;
};

// The errors this module raises from fixed rows, for the check across all modules' tables.
[[nodiscard]] std::span<const error::error_row> shell_runtime_error_rows() noexcept;

class ShellRuntime final : public session::SessionRuntime {
 public:
  // `audio` and `stt` must be set; a missing one is a programming error (std::invalid_argument).
  explicit ShellRuntime(shell_runtime_parts parts);

  // No device sign-in: "authentication_required" "Device authentication is unavailable". Signed
  // out: "authentication_required" "Sign in before starting a session". Both source "auth", not
  // recoverable. A failed token request: its own code and message, source "auth", recoverable.
  // The token itself is dropped at once.
  boost::asio::awaitable<app_result<void>> require_device_auth() override;

  // Switches the text-to-speech manager on or off (off stops it first and empties its queue).
  // Always succeeds.
  boost::asio::awaitable<app_result<void>> set_tts_enabled(bool enabled) override;

  // Without a usage service: "invalid_configuration" "Edge usage is unavailable", source
  // "usage", not recoverable, "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL" (the error
  // connect_stt gives too); why usage is missing is the commands' to tell. With one: the usage
  // service's prepare (answering the lease version) and activate, a failure mapped with
  // `app_error_from_usage`.
  boost::asio::awaitable<app_result<std::uint64_t>> prepare_usage() override;
  boost::asio::awaitable<app_result<void>> activate_usage() override;
  // The usage service's stop (which returns once the lease is stopped here; the service hears of
  // it in the background); without a usage service, success at once.
  boost::asio::awaitable<app_result<void>> stop_usage() override;

  // stt::connect_stt, stt::stt_ready, stt::stt_failure and stt::stop_stt on this runtime's
  // members.
  boost::asio::awaitable<app_result<void>> connect_stt(stt::SessionSettings settings) override;
  boost::asio::awaitable<stt::SttConnectionState> stt_ready() override;
  boost::asio::awaitable<std::optional<error::AppError>> stt_failure() override;
  boost::asio::awaitable<app_result<void>> stop_stt() override;

  // Resets (and so opens) the router, starts the feed task, starts the microphone and connects
  // the provider at 16000 Hz. Without a microphone, a running system-audio capture carries the
  // session alone. Returns ["microphone"], ["microphone", "system"] or ["system"].
  // Every failure leaves the router closed, the feed task ended and the slot empty, and the
  // microphone stopped (a running system-audio capture keeps running), so it needs no
  // stop_capture: "microphone_start_failed" (source "audio", the capture error's text) when
  // neither input can feed the session, or the error of SttManager::ensure_connected.
  boost::asio::awaitable<app_result<std::vector<audio::InputKind>>> start_capture() override;

  // Stops system audio and the microphone where active, closes the router and waits for the feed
  // task to drain it (aborted after `feed_drain_limit`). Always runs every step; returns the
  // first error: system audio's stop error, else "microphone_stop_failed".
  boost::asio::awaitable<app_result<void>> stop_capture() override;

  // The members as assembled, for the application state that shares them.
  [[nodiscard]] const shell_runtime_parts& parts() const noexcept { return m_parts; }

 private:
  // Closes the router, takes the feed task out of the slot and waits for its end under the lock.
  boost::asio::awaitable<void> close_audio_path();

  shell_runtime_parts m_parts;
};

}  // namespace quillora::app_shell
