#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/app_shell/environment.hpp"
#include "backend/credentials/credential_access.hpp"
#include "backend/text/uuid_text.hpp"

namespace quillora::app_shell {

// Where the installation identifier is kept.
inline constexpr std::string_view k_installation_id_service = "com.quillora.desktop.device-auth";
inline constexpr std::string_view k_installation_id_account = "installation-id-v1";

inline constexpr std::string_view k_default_device_name = "Quillora Desktop";
inline constexpr std::size_t k_max_device_name_bytes = 120;

// The device name from `COMPUTERNAME` (used when set, even when empty), else `HOSTNAME`; a value
// that is not valid UTF-8 counts as unset. Normalised by `normalize_device_name`.
[[nodiscard]] std::string device_name_from_env(const env_getter& get = process_environment);

// Controls become spaces, runs of Unicode white space become one space (none at either end),
// then whole characters are kept up to 120 bytes of UTF-8; an empty result is "Quillora Desktop".
// The cut can leave one trailing space (when byte 121 follows a space); a second pass removes it.
// Bytes that are not valid UTF-8 become U+FFFD, so the result is always valid UTF-8.
[[nodiscard]] std::string normalize_device_name(std::optional<std::string_view> raw);

// The UUID text rule, which the usage manager applies to the device id too.
using text::is_uuid_text;

// A new version-4 UUID from the system random source, lower-case hyphenated.
[[nodiscard]] std::string new_installation_id();

// The installation identifier: the stored text when it is a UUID (used exactly as stored),
// otherwise a new one, which is then stored (a failed write is ignored). When the entry cannot
// be opened, a new identifier is returned for this run only, unstored. Never fails.
//
// Blocks on the credential store; called once during start-up on the main thread.
[[nodiscard]] std::string load_or_create_installation_id();
[[nodiscard]] std::string load_or_create_installation_id(const credentials::entry_opener& open);

}  // namespace quillora::app_shell
