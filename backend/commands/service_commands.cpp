/*
 * Carries out the commands for device sign-in, usage, entitlements, desktop pairing and speech,
 * each as a coroutine that ends in one reply. A command first checks that an optional service is
 * there or reads its arguments, then awaits the service and turns its error or its snapshot into
 * JSON. Commands that change the device sign-in also send the new state to the pages before they
 * reply. The request and the context come in by reference, so both must outlive the coroutine.
 */
#include "backend/commands/service_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/auth/desktop_auth_snapshot.hpp"
#include "backend/commands/arguments.hpp"
#include "backend/commands/state_helpers.hpp"
#include "backend/device_auth/device_auth_state.hpp"
#include "backend/entitlement/account_entitlement.hpp"
#include "backend/error/diagnostic_log.hpp"
#include "backend/page_protocol/page_events.hpp"
#include "backend/runtime/deadline.hpp"
#include "backend/session/session_commands.hpp"
#include "backend/usage/usage_snapshot.hpp"

namespace quillora::commands {

using boost::asio::awaitable;

namespace {

// The rows this layer raises itself: the first when entitlements are asked for without a sign-in,
// the second when a device sign-out succeeds after a failed session stop. The array has static
// storage, so the span handed out below stays valid.
constexpr std::array k_service_rows{k_authentication_required, k_logout_cleanup_warning};

constexpr std::string_view k_auth_scope = "auth-command";
// The name of a signed-in account whose state carries none.
constexpr std::string_view k_account_display = "Quillora account";
constexpr std::string_view k_logout_scope = "logout";
// The platform a device authorization names: the product's, whatever this build runs on.
constexpr std::string_view k_sign_in_platform = "windows";

// For example "get_auth_state invoked; configured=true", where configured tells whether the device
// sign-in service is present.
std::string configured_line(std::string_view command, bool configured) {
  std::string line{command};
  line += " invoked; configured=";
  line += configured ? "true" : "false";
  return line;
}

// Shared by the pairing commands that can fail, so they all map an error and write a snapshot in
// the same way.
command_reply reply_desktop(const auth::desktop_result<auth::DesktopAuthSnapshot>& outcome) {
  if (!outcome)
    return reply_app_error(app_error_from_desktop_auth(outcome.error()));
  return reply_json(auth::to_json(*outcome));
}

// How long a device sign-out waits, from its start, for the session stop and then for the
// usage lease's stop request, which needs the access token the sign-out clears.
constexpr std::chrono::seconds k_logout_stop_bound{3};

// Waits until no usage stop request is under way, or until `deadline`.
awaitable<void> settle_usage_stops(const command_context& context, runtime::clock& clock,
                                   runtime::clock::steady_time deadline) {
  // Without the usage service there is no stop request to wait for.
  if (!context.usage)
    co_return;
  // The time left is measured here because the session stop has already used some of it. After a
  // stop of 1 second, 2 of the 3 seconds remain; after one of 4 seconds, the wait is skipped
  // instead of being given a negative duration.
  const auto now = clock.steady_now();
  if (now >= deadline)
    co_return;
  // The callable holds its own share of the service, which stays alive for as long as the callable
  // does. Whether the wait ended or timed out is not looked at: the sign-out goes on either way.
  auto settled = [usage = context.usage] {
    return usage->stops_settled();
  };
  (void)co_await runtime::with_deadline(clock, deadline - now, std::move(settled));
}

// The session stop before the desktop pairing's sign-out: stops whatever runs and tells the
// controls window the record.
awaitable<session::app_result<session::SessionSnapshot>> stop_for_logout(
    const command_context& context, events::event_emitter& emitter) {
  co_return co_await session::stop_session(*context.session, emitter);
}

}  // namespace

std::span<const error::error_row> service_command_error_rows() noexcept {
  return k_service_rows;
}

// Only a recoverable error carries a suggested action; for the others the action is left empty, so
// the page is not told to retry something that cannot succeed.
error::AppError app_error_from_desktop_auth(auth::DesktopAuthError error) {
  const bool recoverable = error.recoverable();
  return error::AppError::from_service(
      std::string{error.code}, "auth", std::string{error.message}, recoverable,
      recoverable ? std::optional<std::string_view>{"Retry desktop sign-in"} : std::nullopt);
}

awaitable<command_reply> get_auth_state(const invoke_request& request,
                                        const command_context& context) {
  // Logged before the check, so a call leaves a trace even when the service is absent.
  error::write_program_log(std::string{k_auth_scope},
                           configured_line(request.command, context.device_auth != nullptr));
  if (!context.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(context));
  // One snapshot serves both the log line and the reply, so the two cannot disagree when the state
  // changes meanwhile.
  const auto snapshot = context.device_auth->snapshot();
  std::string line = "get_auth_state returned status=";
  line += device_auth::status_text(snapshot);
  error::write_program_log(std::string{k_auth_scope}, std::move(line));
  co_return reply_json(device_auth::to_json(snapshot));
}

awaitable<command_reply> begin_auth_login(const invoke_request& request,
                                          const command_context& context,
                                          events::event_emitter& emitter) {
  error::write_program_log(std::string{k_auth_scope},
                           configured_line(request.command, context.device_auth != nullptr));
  if (!context.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(context));
  // Named locals: the manager's coroutine takes them by value.
  std::string installation_id = context.installation_id;
  std::string device_name = context.device_name;
  std::string platform{k_sign_in_platform};
  std::string app_version = context.app_version;
  auto outcome =
      co_await context.device_auth->begin_login(std::move(installation_id), std::move(device_name),
                                                std::move(platform), std::move(app_version));
  // No state is sent to the pages on this path. The error's code and message are read for the log
  // first, because the conversion below takes the error over by move.
  if (!outcome) {
    // The message is the service's or the store's text, never the challenge's secrets.
    std::string line = "begin_auth_login failed code=";
    line += outcome.error().code;
    line += " message=";
    line += outcome.error().message;
    error::write_program_log(std::string{k_auth_scope}, std::move(line));
    co_return reply_app_error(app_error_from_device_auth(std::move(outcome).error()));
  }
  // Only the status: the manual code and the QR URI go to the controls window alone.
  std::string line = "begin_auth_login returned status=";
  line += device_auth::status_text(*outcome);
  error::write_program_log(std::string{k_auth_scope}, std::move(line));
  (void)page_protocol::emit_auth_state(emitter, *outcome);
  // The reply holds the same state that was just emitted. The emit's result is dropped, so an
  // event that could not be sent does not turn a started login into a failure.
  co_return reply_json(device_auth::to_json(*outcome));
}

awaitable<command_reply> cancel_auth_login(const invoke_request&, const command_context& context,
                                           events::event_emitter& emitter) {
  if (!context.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(context));
  // The state is emitted only after a cancel that succeeded; a failed one reaches the caller as an
  // error and leaves the pages with what they had.
  auto outcome = co_await context.device_auth->cancel_login();
  if (!outcome)
    co_return reply_app_error(app_error_from_device_auth(std::move(outcome).error()));
  (void)page_protocol::emit_auth_state(emitter, *outcome);
  co_return reply_json(device_auth::to_json(*outcome));
}

// Signs the device out in a fixed order: session stop, wait for the usage stops, sign-out, then
// events. A failed stop does not end the command; its result is kept until the sign-out is known,
// and is dropped if the sign-out fails.
awaitable<command_reply> logout_device(const invoke_request&, const command_context& context,
                                       events::event_emitter& emitter) {
  // The same clock must set the deadline and measure the wait, since steady times of different
  // clocks cannot be compared.
  auto& clock = context.clock ? *context.clock : runtime::default_clock();
  // Fixed before the stop begins, so the stop and the usage wait share one bound instead of
  // getting three seconds each.
  const auto deadline = clock.steady_now() + k_logout_stop_bound;
  // The coordinator's own stop, which emits nothing: the session's record goes out only after a
  // sign-out that succeeded, behind the sign-in state.
  auto stopped = co_await context.session->stop();
  // Has to come before the sign-out: once the access token is cleared, a usage stop request still
  // under way could no longer use it.
  co_await settle_usage_stops(context, clock, deadline);
  // Checked only here, so the session is stopped even when there is no device sign-in service to
  // sign out of.
  if (!context.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(context));
  auto outcome = co_await context.device_auth->logout();
  if (!outcome)
    co_return reply_app_error(app_error_from_device_auth(std::move(outcome).error()));
  (void)page_protocol::emit_auth_state(emitter, *outcome);
  // The snapshot is read now, not at the stop, so the pages get the session as it stands after the
  // sign-out.
  session::emit_session_state(emitter, context.session->snapshot());
  // The device is signed out by now, so a failed stop becomes a log line and a warning event while
  // the reply stays a success.
  if (!stopped) {
    std::string line = "signed out; session cleanup warning: ";
    line += stopped.error().message;
    error::write_program_log(std::string{k_logout_scope}, std::move(line));
    (void)page_protocol::emit_app_error(emitter, error::make_error(k_logout_cleanup_warning));
  }
  co_return reply_json(device_auth::to_json(*outcome));
}

awaitable<command_reply> get_usage_state(const invoke_request&, const command_context& context) {
  if (!context.usage)
    co_return reply_app_error(usage_management_unavailable_error(context));
  co_return reply_json(usage::to_json(context.usage->snapshot()));
}

// Replies with the signed-in account and its remaining seconds. The checks run from usage to
// device sign-in to the signed-in state, and the first that fails decides the error; the service
// is asked for a summary only after all three.
awaitable<command_reply> get_entitlements(const invoke_request&, const command_context& context) {
  if (!context.usage)
    co_return reply_app_error(usage_management_unavailable_error(context));
  if (!context.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(context));
  // Must stay a named local: signed_in points into it, and the coroutine frame keeps it for the
  // rest of the command.
  const auto state = context.device_auth->snapshot();
  const auto* signed_in = std::get_if<device_auth::SignedIn>(&state.value);
  if (!signed_in)
    co_return reply_app_error(error::make_error(k_authentication_required));
  // The state read here holds even when the device signs out while the summary is asked for.
  entitlement::AccountEntitlement account;
  account.source = {entitlement::EntitlementSourceType::account, signed_in->device_id};
  // The default stands in only for a missing name; a name that is present but empty is kept.
  account.display_name = signed_in->account_display.value_or(std::string{k_account_display});
  auto available = co_await context.usage->refresh_summary();
  if (!available) {
    // Every refresh failure is reported as recoverable, whatever its code, with a retry as the
    // suggested action.
    co_return reply_app_error(error::AppError::from_service(
        available.error().code, "usage", available.error().message, true, "Retry usage refresh"));
  }
  // The service counts in unsigned 64 bits and the account in signed ones. Without the cap, 2^63
  // seconds would turn into a negative number; with it, the value becomes 2^63 - 1.
  constexpr auto k_most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  account.remaining_seconds = static_cast<std::int64_t>(std::min(*available, k_most));
  // The reply is a list, here with this single account.
  co_return reply_json(entitlement::to_json(std::vector{std::move(account)}));
}

awaitable<command_reply> create_desktop_pairing(const invoke_request&,
                                                const command_context& context) {
  co_return reply_desktop(co_await context.desktop_auth->create_pairing());
}

awaitable<command_reply> cancel_desktop_pairing(const invoke_request&,
                                                const command_context& context) {
  co_return reply_desktop(co_await context.desktop_auth->cancel_pairing());
}

awaitable<command_reply> get_desktop_auth_state(const invoke_request&,
                                                const command_context& context) {
  // Reading the state has no error to map, so the snapshot goes straight into the reply.
  co_return reply_json(auth::to_json(co_await context.desktop_auth->current_snapshot()));
}

awaitable<command_reply> logout_desktop(const invoke_request&, const command_context& context,
                                        events::event_emitter& emitter) {
  // The sign-out is tried whether or not this stop succeeded, so a session that will not stop
  // cannot keep the desktop paired.
  auto stopped = co_await stop_for_logout(context, emitter);
  auto logged_out = co_await context.desktop_auth->logout();
  // The logout's failure first; a failed stop only when the desktop is signed out all the same.
  if (logged_out && !stopped)
    co_return reply_app_error(stopped.error());
  // Reached when the sign-out failed, or when both steps succeeded.
  co_return reply_desktop(logged_out);
}

awaitable<command_reply> get_tts_status(const invoke_request&, const command_context& context) {
  co_return reply_json(tts::to_json(co_await tts_status_snapshot(context)));
}

awaitable<command_reply> set_tts_route(const invoke_request& request,
                                       const command_context& context) {
  // Both arguments are read before the table is touched, so a bad route leaves the language's
  // current one in place.
  auto key = command_arg_language_key(command_item{request.command, "lang", request});
  if (!key)
    co_return reply_argument_error(key.error());
  auto route = command_arg_tts_route(command_item{request.command, "route", request});
  if (!route)
    co_return reply_argument_error(route.error());
  {
    // The inner block releases the lock before the status is awaited, so other users of the table
    // are not held up by that wait.
    auto guard = co_await context.tts_routes->lock.lock();
    // Replaces the route if the language already has one.
    context.tts_routes->routes[std::move(*key)] = *route;
  }
  // Taken after the change, so the reply can show it; another call may have altered the table
  // again in between, as the lock is no longer held.
  co_return reply_json(tts::to_json(co_await tts_status_snapshot(context)));
}

awaitable<command_reply> tts_stop(const invoke_request&, const command_context& context) {
  co_await context.tts->stop();
  co_return reply_null();
}

awaitable<command_reply> register_audio_player(const invoke_request& request,
                                               const command_context& context) {
  auto channel = command_arg_channel(command_item{request.command, "channel", request});
  if (!channel)
    co_return reply_argument_error(channel.error());
  // A request without a usable channel was answered above, so the player keeps what it had.
  co_await context.player->register_channel(std::move(*channel));
  co_return reply_null();
}

awaitable<command_reply> audio_playback_completed(const invoke_request& request,
                                                  const command_context& context) {
  auto id = command_arg_text(command_item{request.command, "id", request});
  if (!id)
    co_return reply_argument_error(id.error());
  // The test below asks whether the argument could be read, not whether playback failed: a call
  // without an error text passes it and still completes the item.
  auto failure = command_arg_optional_text(command_item{request.command, "error", request});
  if (!failure)
    co_return reply_argument_error(failure.error());
  // Both values are moved out, so neither may be used after this call.
  co_await context.player->complete(std::move(*id), std::move(*failure));
  co_return reply_null();
}

}  // namespace quillora::commands
