#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/assert/source_location.hpp>

namespace quillora::auth {

// The one error value of desktop pairing and the signed desktop API. A plain value: both texts
// point at static strings, so copies are free and nothing is owned.
struct DesktopAuthError {
  std::string_view code;
  std::string_view message;
  // The HTTP status of the desktop API answer this error was made from; absent for every error
  // that was not made from an answer.
  std::optional<std::uint16_t> status;

  // Only errors made from an answer are worth retrying.
  [[nodiscard]] bool recoverable() const noexcept { return status.has_value(); }

  // The relay URL fails the base-URL rule, or a request would leave its origin.
  [[nodiscard]] static constexpr DesktopAuthError desktop_api_unavailable() noexcept {
    return {"desktop_api_unavailable", "Desktop sign-in is unavailable.", std::nullopt};
  }

  friend bool operator==(const DesktopAuthError&, const DesktopAuthError&) = default;
};

// Lets `boost::system::result<T, DesktopAuthError>::value()` report a broken expectation.
[[noreturn]] void throw_exception_from_error(const DesktopAuthError& error,
                                             const boost::source_location& location);

}  // namespace quillora::auth
