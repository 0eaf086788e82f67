// Feeds arbitrary bytes to parse_soniox_message. Besides crashes and sanitizer reports it checks
// the promises the reader task relies on: a result never carries a control token, `finished`
// implies `finalized`, and every error has one of the three code families with source "stt".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/stt/soniox_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillora::stt;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_soniox_message(text);
  if (parsed) {
    for (const auto& token : parsed->tokens) {
      if (is_control_token(token))
        std::abort();
    }
    if (parsed->finished && !parsed->finalized)
      std::abort();
    const auto originals = original_tokens(parsed->tokens);
    const auto translations = translation_tokens(parsed->tokens);
    if (originals.size() + translations.size() != parsed->tokens.size())
      std::abort();
    return 0;
  }
  const auto& e = parsed.error();
  if (e.source != "stt" || !e.recoverable || e.code.rfind("soniox_", 0) != 0)
    std::abort();
  const bool shape = e.code == "soniox_invalid_message" || e.code == "soniox_invalid_result";
  if (shape && e.suggested_action != "Reconnect the STT session")
    std::abort();
  if (!shape && e.suggested_action != "Reconnect with a fresh temporary key")
    std::abort();
  return 0;
}
