/*
 * Builds usage failures as a code, a sentence and an optional HTTP status, and lifts them into
 * application errors that keep the code and sentence, carry the source "usage" and leave the
 * status behind.
 */
#include "backend/usage/usage_service.hpp"

#include <array>
#include <utility>

namespace quillora::usage {

namespace {

constexpr error::error_row k_usage_unavailable{"invalid_configuration", "usage",
                                               "Usage management is unavailable", false, ""};

// Static storage keeps the span handed out by `usage_error_rows` valid for the whole run.
constexpr std::array k_usage_rows{k_usage_unavailable};

constexpr std::string_view k_usage_config_action =
    "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL";

}  // namespace

usage_error lease_not_prepared() {
  return {"lease_not_prepared", "Usage lease is not prepared", std::nullopt};
}

usage_error proof_unavailable() {
  return {"proof_unavailable", "Bootstrap proof is unavailable", std::nullopt};
}

error::AppError app_error_from_usage(usage_error error) {
  const bool recoverable = error.code == "network_error";
  // Moving `message` leaves `code` untouched, so the order in which these arguments are evaluated
  // does not matter.
  return error::AppError::from_service(error.code, "usage", std::move(error.message), recoverable,
                                       "Sign in and start a new session");
}

error::AppError usage_management_unavailable(const std::optional<device_auth::EdgeError>& reason) {
  if (reason) {
    return error::AppError::from_service(reason->code, "usage", reason->message, false,
                                         k_usage_config_action);
  }
  return error::make_error(k_usage_unavailable);
}

std::span<const error::error_row> usage_error_rows() noexcept {
  return k_usage_rows;
}

}  // namespace quillora::usage
