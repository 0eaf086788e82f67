/*
 * Checks a temporary-key answer in two stages. `temp_key_from_body` reads the JSON through the
 * names given in `describe`, refuses blank fields and parses the expiry, then moves the key into
 * `validate_temp_key`. That function applies the key rules and wraps the key in a secret string.
 * The first failed check ends the work with its error.
 */
#include "backend/stt/temp_key.hpp"

#include <algorithm>
#include <utility>

#include "backend/json/reader.hpp"
#include "backend/stt/stt_errors.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::stt {

void describe(json::record<TempKeyResponse>& r) {
  r.name("struct TempKeyResponse");
  r.required("api_key", &TempKeyResponse::api_key);
  r.required("expires_at", &TempKeyResponse::expires_at);
}

boost::system::result<TempKey, error::AppError> validate_temp_key(
    std::string key, text::utc_time expires_at, std::chrono::system_clock::time_point now) {
  const auto trimmed = text::trim_white_space(key);
  // A shorter trimmed text means white space at an end: " abc" has 4 bytes and trims to 3, so it
  // is refused, not repaired.
  if (trimmed.empty() || trimmed.size() != key.size())
    return lease_invalid_response();
  if (key.size() > k_temp_key_max_bytes)
    return lease_invalid_response();
  const bool has_control = std::any_of(key.begin(), key.end(), [](char c) {
    // Where `char` is signed, a byte such as 0xC3 is negative and would pass as a control
    // character without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x1F || byte == 0x7F;
  });
  if (has_control)
    return lease_invalid_response();
  // Compared at the expiry's own resolution; `now` is cut down, never rounded up.
  if (std::chrono::floor<text::utc_time::duration>(now) >= expires_at)
    return lease_invalid_response();
  return TempKey{credentials::secret_string(std::move(key)), expires_at};
}

boost::system::result<TempKey, error::AppError> temp_key_from_body(
    std::string_view body, std::chrono::system_clock::time_point now) {
  auto response = json::read<TempKeyResponse>(body);
  if (!response)
    return temp_key_response_invalid();
  if (text::trim_white_space(response->api_key).empty() ||
      text::trim_white_space(response->expires_at).empty()) {
    return temp_key_response_invalid();
  }
  const auto expiry = text::parse_rfc3339_utc(response->expires_at);
  if (!expiry)
    return temp_key_expiry_invalid();
  return validate_temp_key(std::move(response->api_key), *expiry, now);
}

}  // namespace quillora::stt
