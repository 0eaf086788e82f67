#pragma once

#include <string>
#include <string_view>

namespace quillora::testing {

// One message of the speech provider that ends a line: the original in English, its Spanish
// translation, and the end token.
inline std::string provider_final_line(std::string_view original, std::string_view translated) {
  return R"({"tokens":[{"text":")" + std::string(original) +
         R"(","is_final":true,"language":"en"},{"text":")" + std::string(translated) +
         R"(","is_final":true,"language":"es","source_language":"en",)"
         R"("translation_status":"translation"},{"text":"<end>","is_final":true}],)"
         R"("final_audio_proc_ms":900,"total_audio_proc_ms":900})";
}

}  // namespace quillora::testing
