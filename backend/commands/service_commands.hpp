#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/commands/command_context.hpp"
#include "backend/commands/command_item.hpp"
#include "backend/commands/replies.hpp"
#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"
#include "backend/events/event_emitter.hpp"

// The bodies of the commands whose work belongs to device sign-in, usage metering, desktop
// pairing and text-to-speech, over the command context. Each reads its payload arguments in the
// command table's order and answers the first refusal.
//
// Where start-up left a manager out, the bodies answer as an absent service does (the kept
// reason, or "invalid_configuration"). The sign-in bodies hand the work to the device sign-in
// and map its EdgeError with `app_error_from_device_auth`; their events go to the controls window
// and a failed emit is ignored.
//
// Lines: "[quillora:auth-command] ..." for the sign-in commands, "[quillora:logout] ..." for a
// sign-out whose session stop failed. They carry statuses, codes and messages only: never a
// token, poll secret, manual code or QR URI.
//
// Threads: every body runs in its command's task on the run-time. Lifetime: the caller keeps
// `context` (and `emitter`) alive until the await ends.
namespace quillora::commands {

// Raised by the bodies here.
inline constexpr error::error_row k_authentication_required{
    "authentication_required", "auth", "Desktop device authentication is required", false,
    "Sign in on this desktop"};
// Sent as "app://error" by a sign-out that succeeded although its session stop did not.
inline constexpr error::error_row k_logout_cleanup_warning{
    "logout_cleanup_warning", "session", "Signed out, but session cleanup did not complete.", true,
    "Stop the session again if audio is still active"};

[[nodiscard]] std::span<const error::error_row> service_command_error_rows() noexcept;

// A desktop pairing failure for the pages: its code and message, source "auth", recoverable as
// the error says, "Retry desktop sign-in" only when recoverable.
[[nodiscard]] error::AppError app_error_from_desktop_auth(auth::DesktopAuthError error);

// Two lines: "get_auth_state invoked; configured=<true|false>", then, with a manager,
// "get_auth_state returned status=<status>". Emits nothing.
boost::asio::awaitable<command_reply> get_auth_state(const invoke_request& request,
                                                     const command_context& context);
// Writes "begin_auth_login invoked; configured=<true|false>"; without a manager answers the
// unavailable error and nothing more. Else starts the authorization with the context's
// installation identifier, device name and version and the platform "windows": on a state it
// writes "begin_auth_login returned status=<status>", emits "auth://state" once and answers the
// state; on an EdgeError (among them "already_signed_in", which only the device sign-in decides)
// it writes "begin_auth_login failed code=<code> message=<message>" and emits nothing.
boost::asio::awaitable<command_reply> begin_auth_login(const invoke_request& request,
                                                       const command_context& context,
                                                       events::event_emitter& emitter);
// Abandons the pending authorization: on success emits "auth://state" with the state afterwards
// and answers it; a failed cancel request is the reply, with nothing emitted (the abandon stays).
// Writes no line.
boost::asio::awaitable<command_reply> cancel_auth_login(const invoke_request& request,
                                                        const command_context& context,
                                                        events::event_emitter& emitter);
// Stops the session first (the coordinator's stop, which emits nothing; it runs also without a
// device sign-in, and its deadline bounds it), waits for the usage lease's stop request, which
// needs the access token the sign-out clears (both within 3 s of the command's start on the
// context's clock), then signs the device out. Without a manager, or
// when the stored credential cannot be read or replaced, the reply is that error and nothing is
// emitted or written. On success: "auth://state" with the state afterwards, "session://state"
// with the session's record, and, only when the stop failed or overran, the line
// "[quillora:logout] signed out; session cleanup warning: <stop's message>" and "app://error"
// "logout_cleanup_warning"; the reply is the state.
boost::asio::awaitable<command_reply> logout_device(const invoke_request& request,
                                                    const command_context& context,
                                                    events::event_emitter& emitter);

boost::asio::awaitable<command_reply> get_usage_state(const invoke_request& request,
                                                      const command_context& context);
// Absent usage, absent device sign-in, then a desktop not signed in ("authentication_required")
// are refused in that order, before any request. Then the account's summary is asked for; its
// failure is the usage error's code and message (source "usage", recoverable, "Retry usage
// refresh"), its status dropped. The reply is one account entitlement: the signed-in device's id,
// its account display name ("Quillora account" when it has none) and the available seconds,
// capped at the largest signed 64-bit value. No line is written.
boost::asio::awaitable<command_reply> get_entitlements(const invoke_request& request,
                                                       const command_context& context);

boost::asio::awaitable<command_reply> create_desktop_pairing(const invoke_request& request,
                                                             const command_context& context);
boost::asio::awaitable<command_reply> cancel_desktop_pairing(const invoke_request& request,
                                                             const command_context& context);
// Never a failure reply: without the desktop API, the failed snapshot.
boost::asio::awaitable<command_reply> get_desktop_auth_state(const invoke_request& request,
                                                             const command_context& context);
// Stops the session (and sends "session://state"), then signs the desktop out.
boost::asio::awaitable<command_reply> logout_desktop(const invoke_request& request,
                                                     const command_context& context,
                                                     events::event_emitter& emitter);

boost::asio::awaitable<command_reply> get_tts_status(const invoke_request& request,
                                                     const command_context& context);
// `lang`: text, `route`: TtsOutputRoute. Stores the route under the normalised language code; a
// code longer than 35 characters is refused as an argument (`command_arg_language_key`), and
// nothing is stored.
boost::asio::awaitable<command_reply> set_tts_route(const invoke_request& request,
                                                    const command_context& context);
boost::asio::awaitable<command_reply> tts_stop(const invoke_request& request,
                                               const command_context& context);
// `channel`: the audio page's channel, which the player bridge sends every later clip to in place
// of the one before; the reply is null.
boost::asio::awaitable<command_reply> register_audio_player(const invoke_request& request,
                                                            const command_context& context);
// `id`: text, `error`: text or null. Handed to the player bridge as the acknowledgement of that
// clip (null is success; an id no play waits for is ignored); the reply is null.
boost::asio::awaitable<command_reply> audio_playback_completed(const invoke_request& request,
                                                               const command_context& context);

}  // namespace quillora::commands
