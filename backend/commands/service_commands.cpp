#include "backend/commands/service_commands.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/app_shell/account_entitlement.hpp"
#include "backend/auth/desktop_auth_snapshot.hpp"
#include "backend/commands/arguments.hpp"
#include "backend/commands/state_helpers.hpp"
#include "backend/device_auth/device_auth_state.hpp"
#include "backend/error/diagnostic_log.hpp"
#include "backend/session/session_commands.hpp"
#include "backend/text/language_code.hpp"
#include "backend/usage/usage_snapshot.hpp"

namespace quillora::commands {

using boost::asio::awaitable;

namespace {

constexpr std::array k_service_rows{k_authentication_required, k_service_operation_unavailable};

constexpr std::string_view k_auth_scope = "auth-command";

std::string configured_line(std::string_view command, bool configured) {
  std::string line{command};
  line += " invoked; configured=";
  line += configured ? "true" : "false";
  return line;
}

command_reply reply_desktop(const auth::desktop_result<auth::DesktopAuthSnapshot>& outcome) {
  if (!outcome)
    return reply_app_error(app_error_from_desktop_auth(outcome.error()));
  return reply_json(auth::to_json(*outcome));
}

// A session stop for a sign-out: stops whatever runs and tells the controls window the record.
awaitable<session::app_result<session::SessionSnapshot>> stop_for_logout(
    app_shell::AppState& state, events::event_emitter& emitter) {
  co_return co_await session::stop_session(*state.session, emitter);
}

}  // namespace

std::span<const error::error_row> service_command_error_rows() noexcept {
  return k_service_rows;
}

error::AppError app_error_from_desktop_auth(auth::DesktopAuthError error) {
  const bool recoverable = error.recoverable();
  return error::AppError::from_service(
      std::string{error.code}, "auth", std::string{error.message}, recoverable,
      recoverable ? std::optional<std::string_view>{"Retry desktop sign-in"} : std::nullopt);
}

awaitable<command_reply> get_auth_state(const invoke_request& request, app_shell::AppState& state) {
  error::write_diagnostic_log(std::string{k_auth_scope},
                              configured_line(request.command, state.device_auth != nullptr));
  if (!state.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(state));
  const auto snapshot = state.device_auth->snapshot();
  std::string line = "get_auth_state returned status=";
  line += device_auth::status_text(snapshot);
  error::write_diagnostic_log(std::string{k_auth_scope}, std::move(line));
  co_return reply_json(device_auth::to_json(snapshot));
}

awaitable<command_reply> begin_auth_login(const invoke_request& request,
                                          app_shell::AppState& state) {
  error::write_diagnostic_log(std::string{k_auth_scope},
                              configured_line(request.command, state.device_auth != nullptr));
  if (!state.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(state));
  if (std::holds_alternative<device_auth::SignedIn>(state.device_auth->snapshot().value)) {
    device_auth::EdgeError signed_in{"already_signed_in",
                                     "Sign out before authorizing another device", std::nullopt};
    std::string line = "begin_auth_login failed code=";
    line += signed_in.code;
    line += " message=";
    line += signed_in.message;
    error::write_diagnostic_log(std::string{k_auth_scope}, std::move(line));
    co_return reply_app_error(app_error_from_device_auth(std::move(signed_in)));
  }
  co_return reply_app_error(error::make_error(k_service_operation_unavailable));
}

awaitable<command_reply> cancel_auth_login(const invoke_request&, app_shell::AppState& state) {
  if (!state.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(state));
  co_return reply_app_error(error::make_error(k_service_operation_unavailable));
}

awaitable<command_reply> logout_device(const invoke_request&, app_shell::AppState& state,
                                       events::event_emitter& emitter) {
  auto stopped = co_await stop_for_logout(state, emitter);
  (void)stopped;  // reported with the sign-out, which this build cannot do yet
  if (!state.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(state));
  co_return reply_app_error(error::make_error(k_service_operation_unavailable));
}

awaitable<command_reply> get_usage_state(const invoke_request&, app_shell::AppState& state) {
  if (!state.usage)
    co_return reply_app_error(usage_management_unavailable_error(state));
  co_return reply_json(usage::to_json(state.usage->snapshot()));
}

awaitable<command_reply> get_entitlements(const invoke_request&, app_shell::AppState& state) {
  if (!state.usage)
    co_return reply_app_error(usage_management_unavailable_error(state));
  if (!state.device_auth)
    co_return reply_app_error(device_auth_unavailable_error(state));
  const auto signed_in = state.device_auth->snapshot();
  if (!std::holds_alternative<device_auth::SignedIn>(signed_in.value))
    co_return reply_app_error(error::make_error(k_authentication_required));
  // The summary refresh is not part of the usage interface yet.
  co_return reply_app_error(error::make_error(k_service_operation_unavailable));
}

awaitable<command_reply> create_desktop_pairing(const invoke_request&, app_shell::AppState& state) {
  co_return reply_desktop(co_await state.desktop_auth->create_pairing());
}

awaitable<command_reply> cancel_desktop_pairing(const invoke_request&, app_shell::AppState& state) {
  co_return reply_desktop(co_await state.desktop_auth->cancel_pairing());
}

awaitable<command_reply> get_desktop_auth_state(const invoke_request&, app_shell::AppState& state) {
  co_return reply_json(auth::to_json(co_await state.desktop_auth->current_snapshot()));
}

awaitable<command_reply> logout_desktop(const invoke_request&, app_shell::AppState& state,
                                        events::event_emitter& emitter) {
  auto stopped = co_await stop_for_logout(state, emitter);
  (void)stopped;  // the session's own record went to the controls window
  co_return reply_desktop(co_await state.desktop_auth->logout());
}

awaitable<command_reply> get_tts_status(const invoke_request&, app_shell::AppState& state) {
  co_return reply_json(app_shell::to_json(co_await tts_status_snapshot(state)));
}

awaitable<command_reply> set_tts_route(const invoke_request& request, app_shell::AppState& state) {
  auto lang = command_arg_text(command_item{request.command, "lang", request});
  if (!lang)
    co_return reply_argument_error(lang.error());
  auto route = command_arg_tts_route(command_item{request.command, "route", request});
  if (!route)
    co_return reply_argument_error(route.error());
  {
    auto guard = co_await state.tts_routes_lock.lock();
    state.tts_routes[text::normalize_language_code(*lang)] = *route;
  }
  co_return reply_json(app_shell::to_json(co_await tts_status_snapshot(state)));
}

awaitable<command_reply> tts_stop(const invoke_request&, app_shell::AppState& state) {
  co_await state.tts->stop();
  co_return reply_null();
}

awaitable<command_reply> register_audio_player(const invoke_request& request,
                                               app_shell::AppState& state) {
  auto channel = command_arg_channel(command_item{request.command, "channel", request});
  if (!channel)
    co_return reply_argument_error(channel.error());
  co_await state.player->register_channel(std::move(*channel));
  co_return reply_null();
}

awaitable<command_reply> audio_playback_completed(const invoke_request& request,
                                                  app_shell::AppState& state) {
  auto id = command_arg_text(command_item{request.command, "id", request});
  if (!id)
    co_return reply_argument_error(id.error());
  auto failure = command_arg_optional_text(command_item{request.command, "error", request});
  if (!failure)
    co_return reply_argument_error(failure.error());
  co_await state.player->complete(std::move(*id), std::move(*failure));
  co_return reply_null();
}

}  // namespace quillora::commands
