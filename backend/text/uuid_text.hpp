#pragma once

#include <string_view>

namespace quillora::text {

// True for the standard text forms of a UUID: 32 hex digits, the 36-character hyphenated form,
// that form in braces, or after "urn:uuid:"; hex digits in either case. Pure.
[[nodiscard]] bool is_uuid_text(std::string_view text) noexcept;

}  // namespace quillora::text
