/*
 * Turns a service, an account and a secret into the strings and bytes of a generic credential, and
 * a stored blob back into a secret. Names pass through one shared check, while secrets have their
 * own path because they may hold NUL characters. Assembly checks target, user and secret in that
 * order and returns the first error, so an account that breaks several rules is reported as a
 * target fault where that applies. Nothing is kept between calls.
 */
#include "backend/credentials/windows_credential_rules.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::credentials::windows_rules {

namespace {

credential_result<std::u16string> checked_utf16(std::string_view text, std::string_view attribute,
                                                std::size_t limit) {
  // U+0000 is valid UTF-8, so the conversion would let it through, but the Windows API takes names
  // as zero-terminated strings and would cut them there.
  if (text.find('\0') != std::string_view::npos) {
    return credential_error::invalid(attribute, "contains a NUL character");
  }
  auto wide = text::to_utf16(text);
  if (!wide) {
    return credential_error::invalid(attribute, "is not valid UTF-8");
  }
  // The size is in UTF-16 units, not input bytes: "ü" is two bytes but counts once.
  if (wide->size() > limit) {
    return credential_error::too_long(attribute, limit);
  }
  return std::move(*wide);
}

}  // namespace

std::string target_name(std::string_view service, std::string_view account) {
  std::string name;
  name.reserve(account.size() + 1 + service.size());
  name.append(account).append(".").append(service);
  return name;
}

credential_result<std::u16string> target_name_utf16(std::string_view service,
                                                    std::string_view account) {
  return checked_utf16(target_name(service, account), "target", k_max_target_name_chars);
}

credential_result<std::vector<std::uint8_t>> encode_secret(const secret_string& secret) {
  auto wide = text::to_utf16(secret.expose());
  if (!wide) {
    return credential_error::invalid("password", "is not valid UTF-8");
  }
  if (wide->size() > k_max_secret_chars) {
    return credential_error::too_long("password", k_max_secret_chars);
  }
  std::vector<std::uint8_t> blob;
  blob.reserve(wide->size() * 2);
  for (char16_t unit : *wide) {
    // Shifting and masking put the low byte first whatever the byte order of the host: 0x20AC
    // becomes AC 20.
    blob.push_back(static_cast<std::uint8_t>(unit & 0xff));
    blob.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return blob;
}

credential_result<secret_string> decode_secret(std::span<const std::uint8_t> blob) {
  // This also keeps `blob[i + 1]` in bounds in the loop below.
  if (blob.size() % 2 != 0) {
    return credential_error::bad_encoding();
  }
  std::u16string wide;
  wide.reserve(blob.size() / 2);
  for (std::size_t i = 0; i < blob.size(); i += 2) {
    // Both bytes are promoted to int before the shift, so no bits are lost: 3D D8 gives 0xD83D.
    // Surrogates are copied unpaired here and judged by the conversion that follows.
    wide.push_back(static_cast<char16_t>(blob[i] | (blob[i + 1] << 8)));
  }
  auto text = text::from_utf16(wide);
  if (!text) {
    return credential_error::bad_encoding();
  }
  return secret_string(std::move(*text));
}

credential_result<generic_credential> make_generic_credential(std::string_view service,
                                                              std::string_view account,
                                                              const secret_string& secret) {
  auto target = target_name_utf16(service, account);
  if (!target) {
    return target.error();
  }
  auto user = checked_utf16(account, "user", k_max_user_name_chars);
  if (!user) {
    return user.error();
  }
  auto blob = encode_secret(secret);
  if (!blob) {
    return blob.error();
  }
  // Filled only once all three parts have passed, so a caller never gets a partial credential.
  // `type` and `persist` keep the defaults of the struct.
  generic_credential c;
  c.target_name = std::move(*target);
  c.user_name = std::move(*user);
  c.blob = std::move(*blob);
  return c;
}

}  // namespace quillora::credentials::windows_rules
