#pragma once

#include <string>
#include <string_view>

namespace quillora::text {

// A language name or tag as a user, the settings or the provider writes it ("English",
// " pt-BR ", "zh-Hant-TW") into the code the program keys languages by ("en", "pt", "zh").
//
// 1. Unicode white space is removed at both ends (`trim_white_space`) and the rest is lower-cased
//    by the full Unicode mapping of the root locale (ICU): one character may become several
//    ("İ" -> "i̇", "ẞ" -> "ß"), and a Greek capital sigma becomes final "ς" at the end of a word.
// 2. One of seventeen English language names (english, korean, japanese, chinese, spanish,
//    french, german, portuguese, italian, russian, arabic, hindi, thai, vietnamese, indonesian,
//    turkish, dutch) becomes its two-letter code.
// 3. Anything else is cut before its first "-"; "_" does not separate ("pt_BR" -> "pt_br"). The
//    result may be empty ("", "-x").
//
// Never fails. Malformed UTF-8 bytes are replaced by U+FFFD before lower-casing, so the result is
// always valid UTF-8. Pure and thread-safe.
[[nodiscard]] std::string normalize_language_code(std::string_view text);

}  // namespace quillora::text
