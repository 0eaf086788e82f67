#pragma once

#include <optional>
#include <string>
#include <string_view>

// The voice a synthesis request names for a language: one voice of the speech provider behind the
// relay for each of seventeen languages, its identifier sent exactly as listed.
namespace quillora::tts {

struct tts_voice {
  std::string language_code;              // the request's "languageCode"
  std::optional<std::string> voice_name;  // its "voiceName"; none: the key is left out

  friend bool operator==(const tts_voice&, const tts_voice&) = default;
};

// The language's code and voice when `normalize_language_code` makes a two-letter code of it that
// the table holds ("pt-PT", " Portuguese " -> "pt-BR" and its voice; "zh-TW" -> "cmn-CN");
// otherwise `lang` exactly as given (neither trimmed nor normalised) and no voice ("sv-SE",
// "Swedish", "zh_CN", ""). Pure and thread-safe.
[[nodiscard]] tts_voice tts_voice_for_language(std::string_view lang);

}  // namespace quillora::tts
