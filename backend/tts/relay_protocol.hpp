#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/error/app_error.hpp"
#include "backend/json/sinks.hpp"

// What travels on the relay's text-to-speech WebSocket ("/ws/tts"): the one request frame the
// client sends and the replies it reads. Keys are camelCase. Pure code without Asio, so the fuzz
// target links it alone. Thread-safe.
namespace quillora::tts {

// The request frame: one compact JSON object in one text frame, keys in this order.
struct TtsSynthesizeRequest {
  std::string request_id;                 // "requestId": the request's id
  std::string text;                       // "text", unchanged
  std::string language_code;              // "languageCode", from tts_voice_for_language
  std::optional<std::string> voice_name;  // "voiceName"; left out (never null) when absent
  float speaking_rate = 1.0F;             // "speakingRate", written 1.0
  float volume_gain_db = 16.0F;           // "volumeGainDb", written 16.0

  // The frame for one request; the language goes through `tts_voice_for_language`.
  [[nodiscard]] static TtsSynthesizeRequest create(std::string request_id, std::string text,
                                                   std::string_view lang);
};

// {"type":"synthesize","requestId":...,"text":...,"languageCode":...[,"voiceName":...],
// "speakingRate":1.0,"volumeGainDb":16.0}. Throws only when memory runs out.
[[nodiscard]] std::string to_json(const TtsSynthesizeRequest& request);

// One reply frame as the strict reader takes it: an object (an array is no reply), keys matched
// exactly, unknown keys skipped, a repeated key or a value of another type refused, nothing but
// white space after it.
struct RawTtsResponse {
  std::string type;                    // "type", required
  std::string request_id;              // "requestId", required
  std::optional<std::string> format;   // "format": "audio_start"'s format; null as absent
  std::optional<std::string> data;     // "data": "audio_chunk"'s base64; null as absent
  std::optional<std::string> message;  // "message": "error"'s text; null as absent
};

void describe(json::record<RawTtsResponse>& r);

// What one reply means for the synthesis that waits for it.
struct TtsRelayEvent {
  struct start {
    std::string format;  // "mp3" when the relay named none
  };
  struct chunk {
    std::vector<std::uint8_t> bytes;
  };
  struct end {};
  struct failure {
    std::string message;  // the proof taken out, then redacted
  };
  // A reply for a request this connection does not wait for.
  struct ignored {};

  std::variant<start, chunk, end, failure, ignored> value;
};

// Reads one reply frame. A reply whose "requestId" is not in `pending_ids` is `ignored`, whatever
// else it says; otherwise by its "type": "audio_start" (format, "mp3" when absent), "audio_chunk"
// ("data" decoded as standard base64 with its padding and zero unused bits; none: an empty piece),
// "audio_end", "error" (its "message", or "TTS synthesis failed"). Failures: "tts_invalid_message"
// (not a reply), "tts_invalid_audio_chunk", "tts_unknown_message" (another type for a pending
// request).
//
// Secrecy: every occurrence of `proof` in an "error" message becomes "[REDACTED]" before the
// general redaction runs, so no part of it survives a redaction rule that stops at a tab or a
// space inside it; the reader's own description of a refused frame is treated the same way.
[[nodiscard]] boost::system::result<TtsRelayEvent, error::AppError> parse_tts_message(
    std::string_view text, std::span<const std::string> pending_ids,
    const credentials::secret_string& proof);

// `text` with every occurrence of `secret` replaced by "[REDACTED]" (none for an empty secret).
[[nodiscard]] std::string hide_secret(std::string text, std::string_view secret);

}  // namespace quillora::tts
