#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-8 and UTF-16 conversions used by the store back ends. Strict: overlong forms, surrogate code
// points, values above U+10FFFF and unpaired UTF-16 surrogates are all refused.
namespace quillora::credentials::utf8 {

[[nodiscard]] bool is_valid(std::string_view text) noexcept;

// Absent when `text` is not valid UTF-8.
[[nodiscard]] std::optional<std::u16string> to_utf16(std::string_view text);

// Absent when `text` holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> from_utf16(std::u16string_view text);

} // namespace quillora::credentials::utf8
