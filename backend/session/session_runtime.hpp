#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/audio/input_kind.hpp"
#include "backend/error/app_error.hpp"
#include "backend/stt/session_settings.hpp"
#include "backend/stt/stt_event.hpp"

// The operations through which the session coordinator drives everything a live session needs
// (device sign-in, usage lease, speech-to-text, audio capture, text-to-speech), without knowing
// any of them. The application's `ShellRuntime` implements them; the coordinator's tests put a
// scripted fake behind them.
//
// Every operation is a coroutine of its own (one frame per call) that runs on the caller's
// executor; the coordinator awaits each before it starts the next, so an implementation sees
// one call at a time per session. Declared in the order in which a start calls them.
namespace quillora::session {

template <class T>
using app_result = boost::system::result<T, error::AppError>;

class SessionRuntime {
 public:
  virtual ~SessionRuntime() = default;

  // Succeeds when a signed-in desktop can obtain an access token.
  virtual boost::asio::awaitable<app_result<void>> require_device_auth() = 0;
  // Switches translated speech on or off; off also empties its queue and stops playback.
  virtual boost::asio::awaitable<app_result<void>> set_tts_enabled(bool enabled) = 0;
  // Prepares a usage lease, whose bootstrap proof `connect_stt` then takes; answers the lease's
  // version.
  virtual boost::asio::awaitable<app_result<std::uint64_t>> prepare_usage() = 0;
  // Turns the prepared lease into the active, billed one.
  virtual boost::asio::awaitable<app_result<void>> activate_usage() = 0;
  // Ends the current lease, if any.
  virtual boost::asio::awaitable<app_result<void>> stop_usage() = 0;
  // Obtains the single-use provider key for these settings; opens no connection yet.
  virtual boost::asio::awaitable<app_result<void>> connect_stt(stt::SessionSettings settings) = 0;
  // The speech-to-text connection state at this moment; never fails.
  virtual boost::asio::awaitable<stt::SttConnectionState> stt_ready() = 0;
  // While the connection state is failed, the error it failed with (as it was reported to the
  // pages); nothing otherwise, or when the failure carried none. Never fails.
  virtual boost::asio::awaitable<std::optional<error::AppError>> stt_failure() = 0;
  // Starts the audio path and the microphone (which opens the provider connection); returns the
  // inputs that feed the session, "microphone" before "system", each at most once.
  virtual boost::asio::awaitable<app_result<std::vector<audio::InputKind>>> start_capture() = 0;
  // Stops both capture sources and the audio path; returns the first error.
  virtual boost::asio::awaitable<app_result<void>> stop_capture() = 0;
  // Closes the provider connection.
  virtual boost::asio::awaitable<app_result<void>> stop_stt() = 0;
};

}  // namespace quillora::session
