/*
 * Finds the provider's language code and voice for a language in a fixed table. The caller's text
 * is normalised to a short code, which is compared with the rows' keys; when no row matches, the
 * text goes back unchanged without a voice.
 */
#include "backend/tts/voices.hpp"

#include <array>

#include "backend/text/language_code.hpp"

namespace quillora::tts {

namespace {

// The views refer to string literals, so a row owns nothing and the table can be a compile-time
// constant.
struct voice_row {
  std::string_view key;
  std::string_view language_code;
  std::string_view voice_name;
};

// Chinese takes the three-letter subtag, Arabic the region "XA"; Portuguese is Brazilian,
// English American and Spanish that of Spain.
constexpr std::array<voice_row, 17> k_voices{{
    {"en", "en-US", "en-US-Chirp3-HD-Achernar"},
    {"ko", "ko-KR", "ko-KR-Chirp3-HD-Achernar"},
    {"ja", "ja-JP", "ja-JP-Chirp3-HD-Achernar"},
    {"zh", "cmn-CN", "cmn-CN-Chirp3-HD-Achernar"},
    {"es", "es-ES", "es-ES-Chirp3-HD-Achernar"},
    {"fr", "fr-FR", "fr-FR-Chirp3-HD-Achernar"},
    {"de", "de-DE", "de-DE-Chirp3-HD-Achernar"},
    {"pt", "pt-BR", "pt-BR-Chirp3-HD-Achernar"},
    {"hi", "hi-IN", "hi-IN-Chirp3-HD-Achernar"},
    {"id", "id-ID", "id-ID-Chirp3-HD-Achernar"},
    {"ru", "ru-RU", "ru-RU-Chirp3-HD-Achernar"},
    {"vi", "vi-VN", "vi-VN-Chirp3-HD-Achernar"},
    {"th", "th-TH", "th-TH-Chirp3-HD-Achernar"},
    {"ar", "ar-XA", "ar-XA-Chirp3-HD-Achernar"},
    {"nl", "nl-NL", "nl-NL-Chirp3-HD-Achernar"},
    {"it", "it-IT", "it-IT-Chirp3-HD-Achernar"},
    {"tr", "tr-TR", "tr-TR-Chirp3-HD-Achernar"},
}};

}  // namespace

tts_voice tts_voice_for_language(std::string_view lang) {
  const std::string code = text::normalize_language_code(lang);
  // The keys all have two letters, so a code of another length, the empty one included, cannot
  // match.
  if (code.size() == 2) {
    for (const auto& row : k_voices) {
      if (row.key == code)
        return {std::string(row.language_code), std::string(row.voice_name)};
    }
  }
  // Returns `lang`, not `code`: a caller's "sv-SE" keeps its region.
  return {std::string(lang), std::nullopt};
}

}  // namespace quillora::tts
