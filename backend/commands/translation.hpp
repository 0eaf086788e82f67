#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

// The demo translation behind `translate_mock`: seven fixed English sentences have a Korean text;
// everything else comes back tagged with its target language.
namespace quillora::commands {

struct TranslationRequest {
  std::string text;                     // "text"
  std::string source_lang;              // "sourceLang"
  std::string target_lang;              // "targetLang"
  std::optional<std::string> provider;  // "provider"; read, never used

  friend bool operator==(const TranslationRequest&, const TranslationRequest&) = default;
};

struct TranslationResult {
  std::string original_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::string provider;
  std::optional<double> confidence;
  std::int64_t timestamp = 0;  // wall-clock milliseconds since the Unix epoch

  friend bool operator==(const TranslationResult&, const TranslationResult&) = default;
};

// {"originalText","translatedText","sourceLang","targetLang","provider","confidence","timestamp"}
// in that order; "confidence" is null when absent or not finite.
[[nodiscard]] boost::json::value to_json_value(const TranslationResult& result);

// Both languages are normalised (`text::normalize_language_code`). When the target is "ko" and
// the text is, byte for byte, one of the seven sentences, the translation is its Korean text;
// otherwise it is "[" + target + "] " + text. The source language never decides anything. The
// provider is always "mock", the confidence 1.0, and the timestamp `now` in milliseconds, 0 for a
// time before the epoch. Never fails; pure apart from the overload that reads the system clock.
[[nodiscard]] TranslationResult mock_translate(const TranslationRequest& request,
                                               std::chrono::system_clock::time_point now);
[[nodiscard]] TranslationResult mock_translate(const TranslationRequest& request);

}  // namespace quillora::commands
