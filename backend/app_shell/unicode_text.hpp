#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small UTF-8 helpers for the configuration and device-identity rules.
namespace quillora::app_shell::unicode {

// The Unicode White_Space property (25 code points).
[[nodiscard]] bool is_white_space(char32_t cp) noexcept;

// The C0 and C1 control characters: U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool is_control(char32_t cp) noexcept;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

struct decoded {
    char32_t code_point;
    std::size_t length; // bytes consumed, at least 1
};

// Decodes the character at `text[i]` (i < size). A malformed sequence yields U+FFFD and consumes
// one byte, so decoding always advances.
[[nodiscard]] decoded decode_at(std::string_view text, std::size_t i) noexcept;

void append_utf8(std::string& out, char32_t cp);

// `text` without Unicode white space at either end. Valid UTF-8 is expected.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

} // namespace quillora::app_shell::unicode
