#pragma once

#include <cstdint>
#include <string>

namespace quillora::stt {

// The validated settings of one live session, copied by value. The session coordinator
// validates and normalises them; the provider connection reads the two language codes and the
// endpoint delay for its configuration frame.
struct SessionSettings {
  std::string lang_a = "en";  // language code, already normalised
  std::string lang_b = "ko";
  std::uint32_t max_endpoint_delay_ms = 1500;  // 500 to 3000
  bool tts_enabled = false;

  friend bool operator==(const SessionSettings&, const SessionSettings&) = default;
};

}  // namespace quillora::stt
