#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::json {

// Length of the well-formed UTF-8 sequence that starts at `text[pos]`, or 0 when the bytes there
// do not form one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Appends `text` to `out`, replacing each maximal ill-formed subpart by U+FFFD, the practice the
// Unicode standard recommends. Valid UTF-8 is appended unchanged. Texts from the platform (error
// strings, device names) are bytes of unknown encoding; everything that leaves the program as
// JSON or is matched as Unicode text goes through here first.
void append_valid_utf8(std::string& out, std::string_view text);

std::string to_valid_utf8(std::string_view text);

}  // namespace quillora::json
