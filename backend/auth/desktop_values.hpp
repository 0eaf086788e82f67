#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/text/rfc3339.hpp"

// The value rules every desktop API request and answer passes, before a value is sent or
// trusted. Each is pure and thread-safe; the checks that fail answer `invalid_response`, as a
// refused answer does.
namespace quillora::auth {

inline constexpr std::size_t k_display_name_limit = 120;  // bytes of UTF-8
inline constexpr std::size_t k_qr_payload_limit = 4096;
inline constexpr std::size_t k_token_limit = 4096;
inline constexpr std::size_t k_timestamp_limit = 64;

// Rule U: a UUID in its canonical text, 8-4-4-4-12 lower-case hexadecimal digits, other than the
// nil UUID. Any version and variant.
[[nodiscard]] bool is_canonical_uuid(std::string_view text) noexcept;

// Rule T: valid UTF-8 of at most `limit` bytes, not empty and without Unicode white space at
// either end, and no character below U+0020 or from U+007F to U+009F.
[[nodiscard]] bool is_display_text(std::string_view text, std::size_t limit) noexcept;

// Rule K: at most 4096 bytes, not empty and without Unicode white space at either end, and no
// byte below 0x20 and no 0x7F (the bytes of multi-byte characters pass).
[[nodiscard]] bool is_token_text(std::string_view text) noexcept;

// Rule D: at most 64 bytes, no white space at either end, and an RFC 3339 date-time with an
// offset ("T", "t" or one space between date and time); the instant in UTC, as the program's
// one reader reads it (fractions to the microsecond, second 60 as the next minute's first).
[[nodiscard]] std::optional<text::utc_time> read_desktop_timestamp(std::string_view text) noexcept;

// A system time as a time of the readers' kind, cut to the microsecond. The desktop API's times
// are compared with the clock's in this kind: its range reaches past year 9999, where the
// clock's nanoseconds end in 2262.
[[nodiscard]] inline text::utc_time as_utc_time(std::chrono::system_clock::time_point t) noexcept {
  return std::chrono::floor<text::utc_time::duration>(t);
}

// Rule S: "pending", "resolved", "approved", "expired", "cancelled" or "exchanged".
[[nodiscard]] bool is_pairing_status(std::string_view text) noexcept;

// Rule F: base64url without padding that decodes to exactly 32 bytes (and so is the one text of
// those bytes, 43 characters).
[[nodiscard]] bool is_fingerprint_text(std::string_view text);

// The checks as the client runs them, each `invalid_response` on failure.
[[nodiscard]] desktop_result<text::utc_time> parse_timestamp(std::string_view text) noexcept;
// Absent passes as absent; present must pass rule D and comes back as received.
[[nodiscard]] desktop_result<std::optional<std::string>> parse_optional_timestamp(
    const std::optional<std::string>& text);
[[nodiscard]] desktop_result<void> check_token_text(std::string_view text) noexcept;
[[nodiscard]] desktop_result<void> check_fingerprint_text(std::string_view text);

// The installation's fingerprint: the SHA-256 of the 32 public-key bytes that `public_key_text`
// holds in base64url without padding, in the same form. `invalid_response` when the text does not
// decode to 32 bytes.
[[nodiscard]] desktop_result<std::string> installation_fingerprint(
    std::string_view public_key_text);

}  // namespace quillora::auth
