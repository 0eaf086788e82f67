#pragma once

#include <string>
#include <string_view>

namespace quillora::error {

// Removes secrets from an error text before it goes into an AppError. Three replacements, each on
// the result of the one before:
//   1. "authorization:" (any case), white space, an optional word "bearer" (any case) with white
//      space, and the following run of non-white-space characters -> "Authorization: [REDACTED]";
//   2. "api_key=" (any case) and the following run of non-white-space characters
//      -> "api_key=[REDACTED]";
//   3. "temp:" (exact case) and the following run of letters, digits, '.', '_', ':' and '-'
//      -> "temp:[REDACTED]" (no word boundary: "xtemp:abc" is redacted too).
// White space means the Unicode White_Space property. Bytes that are not well-formed UTF-8 are
// first replaced by U+FFFD, so an invalid byte inside a credential cannot cut the credential short
// and leave its tail in clear. Safe to call from any thread; the patterns are compiled once.
std::string redact_sensitive_text(std::string_view text);

}  // namespace quillora::error
