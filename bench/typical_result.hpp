#pragma once

#include <string>

// A typical provider result: twelve final English tokens with timings and confidence, and their
// Spanish translation in eight tokens.
namespace quillora::bench {

// `translation_final`: whether the translation tokens are final. `end_marker`: whether the
// result closes with the final "<end>" token.
inline std::string typical_result(bool translation_final, bool end_marker) {
  const char* words[] = {"Good", " morning", " everyone,", " thanks", " for",   " joining",
                         " the", " weekly",  " planning",  " call",   " today", "."};
  const char* translated[] = {"Buenos",   " días", " a",     " todos,",
                              " gracias", " por",  " venir", " hoy."};
  std::string text = R"({"tokens":[)";
  unsigned ms = 1200;
  bool first = true;
  for (const char* word : words) {
    if (!first)
      text += ',';
    first = false;
    text +=
        R"({"text":")" + std::string(word) + R"(","start_ms":)" + std::to_string(ms) +
        R"(,"end_ms":)" + std::to_string(ms + 180) +
        R"(,"confidence":0.987,"is_final":true,"speaker":"1","language":"en","translation_status":"original"})";
    ms += 240;
  }
  for (const char* word : translated) {
    text += R"(,{"text":")" + std::string(word) + R"(","is_final":)" +
            (translation_final ? "true" : "false") +
            R"(,"language":"es","translation_status":"translation","source_language":"en"})";
  }
  if (end_marker)
    text += R"(,{"text":"<end>","is_final":true})";
  text += R"(],"final_audio_proc_ms":3840,"total_audio_proc_ms":4200})";
  return text;
}

}  // namespace quillora::bench
