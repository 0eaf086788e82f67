/*
 * Builds the errors and the status that several commands share, from the context alone. Sign-in
 * failures go through one mapping: a reason kept from start-up passes through
 * app_error_from_device_auth, and the fixed row answers when none was kept. The status snapshot
 * awaits the manager first and locks the route table afterwards.
 */
#include "backend/commands/state_helpers.hpp"

#include <array>
#include <utility>

namespace quillora::commands {

namespace {

constexpr error::error_row k_device_auth_not_configured{"invalid_configuration", "auth",
                                                        "Device authentication is unavailable",
                                                        false, "Configure SUPABASE_FUNCTIONS_URL"};

constexpr std::array k_state_helper_rows{k_device_auth_not_configured};

}  // namespace

error::AppError app_error_from_device_auth(device_auth::EdgeError error) {
  const bool recoverable = error.code == "network_error";
  return error::AppError::from_service(error.code, "auth", std::move(error.message), recoverable,
                                       "Retry device sign-in");
}

error::AppError device_auth_unavailable_error(const command_context& context) {
  if (!context.device_auth_error)
    return error::make_error(k_device_auth_not_configured);
  return app_error_from_device_auth(*context.device_auth_error);
}

error::AppError usage_management_unavailable_error(const command_context& context) {
  return usage::usage_management_unavailable(context.usage_error);
}

boost::asio::awaitable<tts::TtsStatus> tts_status_snapshot(const command_context& context) {
  auto status = co_await context.tts->status();
  // The guard lives until the co_return, so the whole table is copied under its lock.
  auto guard = co_await context.tts_routes->lock.lock();
  status.route_settings = context.tts_routes->routes;
  co_return status;
}

std::span<const error::error_row> state_helper_error_rows() noexcept {
  return k_state_helper_rows;
}

}  // namespace quillora::commands
