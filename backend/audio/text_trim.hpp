#pragma once

#include <string_view>

namespace quillora::audio {

// `text` without the Unicode white space (White_Space property) at both ends. UTF-8 in; invalid
// sequences are not white space and stay.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace quillora::audio
