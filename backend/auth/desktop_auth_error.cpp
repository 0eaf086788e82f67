/*
 * Maps HTTP statuses to fixed codes and sentences, and looks server codes up in a closed table.
 * The codes and sentences handed out are views of string literals, so they outlive the answer they
 * were chosen for. The exception hook at the end serves callers that take the value of a failed
 * result.
 */
#include "backend/auth/desktop_auth_error.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace quillora::auth {

namespace {

constexpr std::array<std::string_view, 11> k_server_codes{
    "rate_limited",           "pairing_rate_limited",
    "pairing_code_collision", "forbidden_entitlement",
    "lease_expired",          "lease_closed",
    "stale_sequence",         "lease_conflict",
    "entitlement_in_use",     "temp_key_already_issued",
    "soniox_unavailable",
};

}  // namespace

DesktopAuthError desktop_error_from_status(std::uint16_t status) noexcept {
  const auto with = [status](std::string_view code, std::string_view message) {
    return DesktopAuthError{code, message, status};
  };
  switch (status) {
    case 401:
      return with("invalid_credentials", "Desktop sign-in has expired.");
    case 404:
      return with("not_found", "The requested item was not found.");
    case 409:
      return with("conflict", "The request conflicts with current state.");
    case 429:
      return with("rate_limited", "Too many requests. Try again later.");
    default:
      break;
  }
  // Reached only by statuses without a case above: 503 is answered here, while 302 or 422 falls
  // through to "request_failed".
  if (status >= 500 && status <= 599)
    return with("backend_unavailable", "The server is temporarily unavailable.");
  return with("request_failed", "The request could not be completed.");
}

std::optional<std::string_view> known_server_code(std::string_view code) noexcept {
  for (const std::string_view known : k_server_codes) {
    // The table's own view is returned, not the argument, whose text may belong to a short-lived
    // answer.
    if (known == code)
      return known;
  }
  return std::nullopt;
}

void throw_exception_from_error(const DesktopAuthError& error, const boost::source_location&) {
  throw std::runtime_error("desktop auth error: " + std::string(error.code));
}

}  // namespace quillora::auth
