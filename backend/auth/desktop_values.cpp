/*
 * Tests single text values and, for timestamps and keys, converts them. The predicates and
 * read_desktop_timestamp hold the rules, while the parse and check functions only turn their
 * refusal into invalid_response. Fingerprints and public keys share decodes_to_32_bytes, so a
 * change to that helper alters what both accept.
 */
#include "backend/auth/desktop_values.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

#include "backend/text/base64.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::auth {

namespace {

constexpr std::array<std::string_view, 6> k_pairing_statuses{"pending", "resolved",  "approved",
                                                             "expired", "cancelled", "exchanged"};

bool is_trimmed_and_not_blank(std::string_view text) noexcept {
  // Trimming only removes characters, so equal sizes mean the ends were already bare: " a" shrinks
  // from 2 bytes to 1 and fails. The empty text would pass that comparison, hence the separate
  // test.
  const std::string_view trimmed = text::trim_white_space(text);
  return !trimmed.empty() && trimmed.size() == text.size();
}

// Use out only after a true result: a text that decodes to 31 bytes returns false but leaves those
// bytes in it.
bool decodes_to_32_bytes(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(text::base64_decoded_size_bound(text.size()));
  text::base64_error error;
  return text::decode_base64_into(text, text::k_base64url_unpadded, out, error) && out.size() == 32;
}

}  // namespace

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36)
    return false;
  bool nil = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens follow groups of 8, 4, 4 and 4 digits, which puts them at 8, 13, 18 and 23. They
    // skip the nil test below, which looks at digits alone.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-')
        return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
    nil = nil && c == '0';
  }
  return !nil;
}

bool is_display_text(std::string_view text, std::size_t limit) noexcept {
  // The loop below decodes without testing for errors, so validity must be settled first. The
  // limit counts bytes: 120 leaves room for 40 three-byte characters.
  if (text.size() > limit || !text::is_valid_utf8(text) || !is_trimmed_and_not_blank(text))
    return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, length] = text::decode_at(text, pos);
    if (text::is_control(cp))
      return false;
    pos += length;
  }
  return true;
}

bool is_token_text(std::string_view text) noexcept {
  if (text.size() > k_token_limit || !is_trimmed_and_not_blank(text))
    return false;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would be refused as below 0x20
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      return false;
  }
  return true;
}

std::optional<text::utc_time> read_desktop_timestamp(std::string_view text) noexcept {
  if (text.size() > k_timestamp_limit || text::trim_white_space(text).size() != text.size())
    return std::nullopt;
  return text::parse_rfc3339_utc(text, {.space_separator = true});
}

bool is_pairing_status(std::string_view text) noexcept {
  for (const std::string_view status : k_pairing_statuses) {
    if (status == text)
      return true;
  }
  return false;
}

bool is_fingerprint_text(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  return decodes_to_32_bytes(text, bytes);
}

desktop_result<text::utc_time> parse_timestamp(std::string_view text) noexcept {
  if (auto instant = read_desktop_timestamp(text))
    return *instant;
  return DesktopAuthError::invalid_response();
}

desktop_result<std::optional<std::string>> parse_optional_timestamp(
    const std::optional<std::string>& text) {
  // Absence is a success holding an empty optional, which callers must tell apart from an error.
  if (!text)
    return std::optional<std::string>();
  if (!read_desktop_timestamp(*text))
    return DesktopAuthError::invalid_response();
  return text;
}

desktop_result<void> check_token_text(std::string_view text) noexcept {
  if (!is_token_text(text))
    return DesktopAuthError::invalid_response();
  return {};
}

desktop_result<void> check_fingerprint_text(std::string_view text) {
  if (!is_fingerprint_text(text))
    return DesktopAuthError::invalid_response();
  return {};
}

desktop_result<std::string> installation_fingerprint(std::string_view public_key_text) {
  std::vector<std::uint8_t> key;
  if (!decodes_to_32_bytes(public_key_text, key))
    return DesktopAuthError::invalid_response();
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return DesktopAuthError::invalid_response();
  }
  // Built in place because a string could also convert to the error type.
  return desktop_result<std::string>(boost::system::in_place_value, text::encode_base64url(digest));
}

}  // namespace quillora::auth
