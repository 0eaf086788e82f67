#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/error/app_error.hpp"
#include "backend/json/sinks.hpp"
#include "backend/text/rfc3339.hpp"

// The relay server's answer to a temporary-key request, and the rules a key must meet before the
// program uses it for a provider connection. Pure and thread-safe.
namespace quillora::stt {

// Longest answer body accepted, in bytes.
inline constexpr std::size_t k_temp_key_body_limit = 65536;

// Longest key accepted, in UTF-8 bytes.
inline constexpr std::size_t k_temp_key_max_bytes = 256;

// The answer body as sent: {"api_key":…,"expires_at":…}, or the two strings as an array in that
// order. Both are required, other keys are ignored, a key twice is refused. Holds the key in
// clear only between reading and validation.
struct TempKeyResponse {
  std::string api_key;
  std::string expires_at;
};
void describe(json::record<TempKeyResponse>& r);

// A key that passed every rule; good for exactly one provider connection.
struct TempKey {
  credentials::secret_string api_key;  // exactly as received
  text::utc_time expires_at;
};

// The key rules: not empty, no Unicode white space at either end, at most 256 bytes, no byte
// below 0x20 and no 0x7F (bytes of non-ASCII characters are fine), and `expires_at` later than
// `now`. Fails with "invalid_response" (source "lease", not recoverable). The expiry is checked
// here once; nothing checks it again before the connection is opened.
[[nodiscard]] boost::system::result<TempKey, error::AppError> validate_temp_key(
    std::string key, text::utc_time expires_at, std::chrono::system_clock::time_point now);

// Everything the program checks of a success answer's body, in order:
// - not a TempKeyResponse: "Temporary key response is invalid";
// - key or expiry empty or only white space: "Temporary key response is invalid";
// - expiry, as received (untrimmed), not an RFC 3339 date-time with offset:
//   "Temporary key expiry is invalid";
// - then `validate_temp_key`.
// No error text holds the key or the body.
[[nodiscard]] boost::system::result<TempKey, error::AppError> temp_key_from_body(
    std::string_view body, std::chrono::system_clock::time_point now);

}  // namespace quillora::stt
