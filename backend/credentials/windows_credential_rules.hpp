#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/credentials/credential_error.hpp"
#include "backend/credentials/secret_string.hpp"

// The portable rules of the Windows Credential Manager back end: how an entry becomes a generic
// credential and how its secret is encoded. Pure functions, so they are tested on every platform;
// the back end in platform/windows only hands their results to CredWriteW / CredReadW /
// CredDeleteW.
namespace quillora::credentials::windows_rules {

// Limits of the Credential Manager, in UTF-16 code units (the "chars" of the error text).
inline constexpr std::size_t k_max_target_name_chars =
    32767;                                                  // CRED_MAX_GENERIC_TARGET_NAME_LENGTH
inline constexpr std::size_t k_max_user_name_chars = 513;   // CRED_MAX_USERNAME_LENGTH
inline constexpr std::size_t k_max_secret_bytes = 5 * 512;  // CRED_MAX_CREDENTIAL_BLOB_SIZE
inline constexpr std::size_t k_max_secret_chars = k_max_secret_bytes / 2;

inline constexpr std::uint32_t k_type_generic = 1;        // CRED_TYPE_GENERIC
inline constexpr std::uint32_t k_persist_enterprise = 3;  // CRED_PERSIST_ENTERPRISE

// The target name of an entry: the account, ".", the service, with nothing around them.
[[nodiscard]] std::string target_name(std::string_view service, std::string_view account);

// The target name as the API takes it; refuses text that is not UTF-8, holds a NUL character or
// is longer than the target-name limit (attribute "target").
[[nodiscard]] credential_result<std::u16string> target_name_utf16(std::string_view service,
                                                                  std::string_view account);

// The secret as stored: UTF-16, little-endian, no terminating zero. Refuses text that is not
// UTF-8 (`invalid`) or longer than the blob limit (`too_long`, attribute "password").
[[nodiscard]] credential_result<std::vector<std::uint8_t>> encode_secret(
    const secret_string& secret);

// The inverse of `encode_secret`: an odd byte count or an unpaired surrogate is `bad_encoding`.
[[nodiscard]] credential_result<secret_string> decode_secret(std::span<const std::uint8_t> blob);

// Everything CredWriteW needs for one entry. The user name is the account.
struct generic_credential {
  std::u16string target_name;
  std::u16string user_name;
  std::vector<std::uint8_t> blob;
  std::uint32_t type = k_type_generic;
  std::uint32_t persist = k_persist_enterprise;
};

[[nodiscard]] credential_result<generic_credential> make_generic_credential(
    std::string_view service, std::string_view account, const secret_string& secret);

}  // namespace quillora::credentials::windows_rules
