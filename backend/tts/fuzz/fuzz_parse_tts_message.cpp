// Feeds arbitrary frames to the relay's text-to-speech reply reader, with a proof that holds a
// tab and a space. Whatever the frame, the reader returns a reply or one of its own errors, no
// text it returns holds the proof, and a piece of audio is no larger than its base64 allows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "backend/text/base64.hpp"
#include "backend/tts/relay_protocol.hpp"

using namespace quillora;

namespace {

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const credentials::secret_string proof("pRoOf\t9 z");
  static const std::array<std::string, 2> pending{"tts_a", ""};
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto read = tts::parse_tts_message(frame, pending, proof);
  if (!read) {
    const auto& e = read.error();
    if (e.source != "tts" || !e.recoverable || e.message.empty() ||
        holds(e.message, proof.expose()) ||
        (e.code != "tts_invalid_message" && e.code != "tts_invalid_audio_chunk" &&
         e.code != "tts_unknown_message")) {
      std::abort();
    }
    return 0;
  }
  if (const auto* failure = std::get_if<tts::TtsRelayEvent::failure>(&read->value)) {
    if (failure->message.empty() || holds(failure->message, proof.expose()))
      std::abort();
  } else if (const auto* chunk = std::get_if<tts::TtsRelayEvent::chunk>(&read->value)) {
    if (chunk->bytes.size() > text::base64_decoded_size_bound(size))
      std::abort();
  }
  return 0;
}
