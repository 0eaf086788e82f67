#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "backend/app_shell/app_state.hpp"
#include "backend/auth/desktop_auth_error.hpp"
#include "backend/commands/command_item.hpp"
#include "backend/commands/replies.hpp"
#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"
#include "backend/events/event_emitter.hpp"

// The bodies of the commands whose work belongs to device sign-in, usage metering, desktop
// pairing and text-to-speech, over the application state. Each reads its payload arguments in
// the command table's order and answers the first refusal.
//
// Where start-up left a manager out, the bodies answer as an absent service does (the kept
// reason, or "invalid_configuration"). Where the state's interface to a manager does not offer an
// operation yet (a device sign-in or a summary refresh), the body answers
// "service_operation_unavailable" rather than pretending the work was done.
//
// Threads: every body runs in its command's task on the run-time. Lifetime: the caller keeps
// `state` (and `emitter`) alive until the await ends.
namespace quillora::commands {

// Raised by the bodies here.
inline constexpr error::error_row k_authentication_required{
    "authentication_required", "auth", "Desktop device authentication is required", false,
    "Sign in on this desktop"};
inline constexpr error::error_row k_service_operation_unavailable{
    "service_operation_unavailable", "auth", "This operation is not available in this build", false,
    "Update the application"};

[[nodiscard]] std::span<const error::error_row> service_command_error_rows() noexcept;

// A desktop pairing failure for the pages: its code and message, source "auth", recoverable as
// the error says, "Retry desktop sign-in" only when recoverable.
[[nodiscard]] error::AppError app_error_from_desktop_auth(auth::DesktopAuthError error);

boost::asio::awaitable<command_reply> get_auth_state(const invoke_request& request,
                                                     app_shell::AppState& state);
boost::asio::awaitable<command_reply> begin_auth_login(const invoke_request& request,
                                                       app_shell::AppState& state);
boost::asio::awaitable<command_reply> cancel_auth_login(const invoke_request& request,
                                                        app_shell::AppState& state);
// Stops the session first (its outcome kept for the cleanup warning), then signs out.
boost::asio::awaitable<command_reply> logout_device(const invoke_request& request,
                                                    app_shell::AppState& state,
                                                    events::event_emitter& emitter);

boost::asio::awaitable<command_reply> get_usage_state(const invoke_request& request,
                                                      app_shell::AppState& state);
boost::asio::awaitable<command_reply> get_entitlements(const invoke_request& request,
                                                       app_shell::AppState& state);

boost::asio::awaitable<command_reply> create_desktop_pairing(const invoke_request& request,
                                                             app_shell::AppState& state);
boost::asio::awaitable<command_reply> cancel_desktop_pairing(const invoke_request& request,
                                                             app_shell::AppState& state);
// Never a failure reply: without the desktop API, the failed snapshot.
boost::asio::awaitable<command_reply> get_desktop_auth_state(const invoke_request& request,
                                                             app_shell::AppState& state);
// Stops the session (and sends "session://state"), then signs the desktop out.
boost::asio::awaitable<command_reply> logout_desktop(const invoke_request& request,
                                                     app_shell::AppState& state,
                                                     events::event_emitter& emitter);

boost::asio::awaitable<command_reply> get_tts_status(const invoke_request& request,
                                                     app_shell::AppState& state);
// `lang`: text, `route`: TtsOutputRoute. Stores the route under the normalised language code.
boost::asio::awaitable<command_reply> set_tts_route(const invoke_request& request,
                                                    app_shell::AppState& state);
boost::asio::awaitable<command_reply> tts_stop(const invoke_request& request,
                                               app_shell::AppState& state);
// `channel`: the page's channel. Until the audio page has a player bridge in this build, the
// channel is taken and released; the reply is null.
boost::asio::awaitable<command_reply> register_audio_player(const invoke_request& request,
                                                            app_shell::AppState& state);
// `id`: text, `error`: text or null. No play waits for an acknowledgement without the player
// bridge, so every id is one nobody waits for; the reply is null.
boost::asio::awaitable<command_reply> audio_playback_completed(const invoke_request& request,
                                                               app_shell::AppState& state);

}  // namespace quillora::commands
