#pragma once

#include <cstdint>
#include <string>

#include "backend/stt/soniox_protocol.hpp"

// Provider tokens and the manual clock's wall-clock start, for the result-path suites.
namespace quillora::stt::testing_support {

// The manual clock's wall-clock start, 2024-01-01T00:00:00Z, in milliseconds since the epoch.
inline constexpr std::int64_t k_t0 = 1'704'067'200'000;

// A token of the original speech.
inline SonioxToken orig(std::string text, bool final) {
  SonioxToken t;
  t.text = std::move(text);
  t.is_final = final;
  return t;
}

// A token of the translation into `lang`, of English speech.
inline SonioxToken trans(std::string lang, std::string text, bool final) {
  SonioxToken t = orig(std::move(text), final);
  t.language = std::move(lang);
  t.translation_status = std::string(k_translation_status);
  t.source_language = "en";
  return t;
}

}  // namespace quillora::stt::testing_support
