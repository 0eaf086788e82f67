#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace quillora::auth {

// The one error value of desktop pairing and the signed desktop API. A plain value: both texts
// point at static strings, so copies are free and nothing is owned. Messages are full sentences
// for the user; none of them quotes what a server or a store said.
struct DesktopAuthError {
  std::string_view code;
  std::string_view message;
  // The HTTP status of the desktop API answer this error was made from; absent for every error
  // that was not made from an answer.
  std::optional<std::uint16_t> status;

  // Only errors made from an answer are worth retrying.
  [[nodiscard]] bool recoverable() const noexcept { return status.has_value(); }

  // The relay URL fails the base-URL rule, the HTTP client cannot be built, or a request would
  // leave its origin.
  [[nodiscard]] static constexpr DesktopAuthError desktop_api_unavailable() noexcept {
    return {"desktop_api_unavailable", "Desktop sign-in is unavailable.", std::nullopt};
  }
  // Signing refused the method, path, nonce or installation; nothing was sent.
  [[nodiscard]] static constexpr DesktopAuthError invalid_request() noexcept {
    return {"invalid_request", "The desktop request is invalid.", std::nullopt};
  }
  // No answer, other than by a time-out.
  [[nodiscard]] static constexpr DesktopAuthError network_unavailable() noexcept {
    return {"network_unavailable", "The server could not be reached.", std::nullopt};
  }
  // No answer within the request's limits.
  [[nodiscard]] static constexpr DesktopAuthError request_timeout() noexcept {
    return {"request_timeout", "The server did not respond in time.", std::nullopt};
  }
  // An answer too large, with an unexpected success status or a record that fails its checks;
  // also a value refused before sending.
  [[nodiscard]] static constexpr DesktopAuthError invalid_response() noexcept {
    return {"invalid_response", "The server returned an invalid response.", std::nullopt};
  }
  [[nodiscard]] static constexpr DesktopAuthError credential_storage_failed() noexcept {
    return {"credential_storage_failed", "Secure credential storage failed.", std::nullopt};
  }
  // A later desktop operation superseded this one.
  [[nodiscard]] static constexpr DesktopAuthError operation_cancelled() noexcept {
    return {"operation_cancelled", "The desktop operation was cancelled.", std::nullopt};
  }
  [[nodiscard]] static constexpr DesktopAuthError already_signed_in() noexcept {
    return {"already_signed_in", "This desktop is already signed in.", std::nullopt};
  }
  [[nodiscard]] static constexpr DesktopAuthError signed_out() noexcept {
    return {"signed_out", "Desktop sign-in is required.", std::nullopt};
  }
  [[nodiscard]] static constexpr DesktopAuthError pairing_expired() noexcept {
    return {"pairing_expired", "Pairing request expired.", std::nullopt};
  }
  [[nodiscard]] static constexpr DesktopAuthError pairing_unavailable() noexcept {
    return {"pairing_unavailable", "Pairing request is no longer available.", std::nullopt};
  }
  // The configuration does not allow the desktop API in this process run.
  [[nodiscard]] static constexpr DesktopAuthError desktop_auth_unavailable() noexcept {
    return {"desktop_auth_unavailable", "Desktop sign-in is unavailable.", std::nullopt};
  }

  friend bool operator==(const DesktopAuthError&, const DesktopAuthError&) = default;
};

template <class T>
using desktop_result = boost::system::result<T, DesktopAuthError>;

// The error of an answer whose status lies outside 200 to 299: the status's code and sentence
// (401 "invalid_credentials", 404 "not_found", 409 "conflict", 429 "rate_limited", 500 to 599
// "backend_unavailable", any other "request_failed"), with the status. A server code from the
// answer's error envelope replaces the code (never the sentence) when it is one of the few the
// client knows; the envelope is read by `desktop_error_from_answer` (desktop_records.hpp).
[[nodiscard]] DesktopAuthError desktop_error_from_status(std::uint16_t status) noexcept;

// The server codes that may replace a status's code, or nothing for any other text.
[[nodiscard]] std::optional<std::string_view> known_server_code(std::string_view code) noexcept;

// Lets `boost::system::result<T, DesktopAuthError>::value()` report a broken expectation.
[[noreturn]] void throw_exception_from_error(const DesktopAuthError& error,
                                             const boost::source_location& location);

}  // namespace quillora::auth
