#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 and Unicode helpers shared by the whole program. UTF-8 is strict everywhere: overlong
// forms, surrogate code points and values above U+10FFFF are malformed.
namespace quillora::text {

inline constexpr char32_t k_replacement_character = 0xFFFD;

// The Unicode White_Space property (25 code points).
[[nodiscard]] bool is_white_space(char32_t cp) noexcept;

// The C0 and C1 control characters: U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool is_control(char32_t cp) noexcept;

// Length of the well-formed UTF-8 sequence that starts at `text[pos]`, or 0 when the bytes there
// do not form one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

struct decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the character at `text[pos]` (pos < size). A malformed sequence yields U+FFFD and
// consumes its maximal ill-formed subpart, as to_valid_utf8 replaces it, so decoding always
// advances.
[[nodiscard]] decoded decode_at(std::string_view text, std::size_t pos) noexcept;

void append_utf8(std::string& out, char32_t cp);

// Appends `text` to `out`, replacing each maximal ill-formed subpart by U+FFFD, the practice the
// Unicode standard recommends. Valid UTF-8 is appended unchanged. Texts from the platform (error
// strings, device names) are bytes of unknown encoding; everything that leaves the program as
// JSON or is matched as Unicode text goes through here first.
void append_valid_utf8(std::string& out, std::string_view text);
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// `text` without Unicode white space at either end. Malformed bytes are not white space and stay.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// UTF-8 <-> UTF-16. Absent when the input is not valid UTF-8 / holds an unpaired surrogate.
[[nodiscard]] std::optional<std::u16string> to_utf16(std::string_view text);
[[nodiscard]] std::optional<std::string> from_utf16(std::u16string_view text);

}  // namespace quillora::text
