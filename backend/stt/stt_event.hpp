#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/error/app_error.hpp"

// What the speech-to-text manager reports: the items of its result path and the events of its
// broadcast channel. Plain owned data: copy or move them between tasks and threads freely.
//
// Members are the snake_case forms of the JSON keys that the pages read ("dataType" ->
// `data_type`, "endOfSegment" -> `end_of_segment`, "textTs" -> `text_ts`); the JSON writers use
// the camelCase keys, in the order the members are declared here.
namespace quillora::stt {

// The provider connection as the manager sees it. JSON: "disconnected", "connecting",
// "connected", "failed" (`to_string`).
enum class SttConnectionState { disconnected, connecting, connected, failed };

[[nodiscard]] constexpr std::string_view to_string(SttConnectionState state) noexcept {
  switch (state) {
    case SttConnectionState::disconnected:
      return "disconnected";
    case SttConnectionState::connecting:
      return "connecting";
    case SttConnectionState::connected:
      return "connected";
    case SttConnectionState::failed:
      return "failed";
  }
  return "disconnected";
}

// The two values of `SttResultPayload::data_type`.
inline constexpr std::string_view k_transcribe_data_type = "transcribe";
inline constexpr std::string_view k_translate_data_type = "translate";

// JSON "text", "isFinal".
struct TranscriptWord {
  std::string text;
  bool is_final = false;

  friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

// JSON "isFinal", "lang", "texts".
struct TranscriptTranslation {
  bool is_final = false;
  std::string lang;
  std::vector<std::string> texts;

  friend bool operator==(const TranscriptTranslation&, const TranscriptTranslation&) = default;
};

// One transcript or translation item of a segment. Times are wall-clock milliseconds since the
// UNIX epoch (`wall_clock_ms`). As the assembler builds them:
// - a transcript item has `data_type` "transcribe", one word holding the segment's whole running
//   text, and no `trans`;
// - a translation item has `data_type` "translate", one element holding the language key and
//   the whole translation text of that language, and no `words`;
// - the word's or element's finality equals `end_of_segment`;
// - `uid`, `duration_ms`, `sentence_end_index` are 0 and `culture` is empty.
// Items that reach the manager from elsewhere may hold several words or elements.
struct SttResultPayload {
  std::string data_type;                     // "dataType"
  std::uint64_t uid = 0;                     // "uid"
  std::int64_t time = 0;                     // "time": start of the item's segment
  std::uint64_t seqnum = 0;                  // "seqnum": counts across segments
  std::vector<TranscriptWord> words;         // "words"
  std::vector<TranscriptTranslation> trans;  // "trans"
  bool end_of_segment = false;               // "endOfSegment": the item is final
  std::int64_t text_ts = 0;                  // "textTs": when the item was built
  std::int64_t start_text_ts = 0;            // "startTextTs": start of the item's segment
  std::uint64_t duration_ms = 0;             // "durationMs"
  std::string culture;                       // "culture"
  std::uint64_t sentence_end_index = 0;      // "sentenceEndIndex"

  friend bool operator==(const SttResultPayload&, const SttResultPayload&) = default;
};

// The speech request attached to a subtitle line. JSON "text", "lang", "key".
struct TtsCue {
  std::string text;  // the translation text to speak
  std::string lang;  // its language code
  std::string key;   // "<line id>:<lang>:<text>", the text-to-speech queue's de-duplication key

  friend bool operator==(const TtsCue&, const TtsCue&) = default;
};

// One subtitle line. JSON "id", "originalText", "translatedText", "sourceLang", "targetLang",
// "timestamp", "isFinal", "tts" (null when absent).
struct SubtitleUpdate {
  std::string id;
  std::string original_text;
  std::string translated_text;  // empty when the line has no translation in `target_lang`
  std::string source_lang;
  std::string target_lang;     // empty when the line has no translation
  std::int64_t timestamp = 0;  // wall-clock ms of the line's latest change
  bool is_final = false;
  std::optional<TtsCue> tts;

  friend bool operator==(const SubtitleUpdate&, const SubtitleUpdate&) = default;
};

// The item of the speech-to-text broadcast channel. Build one from its variant:
//   SttEvent{SttEvent::Connection{SttConnectionState::failed}}
// and read it with std::visit or std::get_if on `value`.
struct SttEvent {
  struct Connection {
    SttConnectionState state = SttConnectionState::disconnected;
    friend bool operator==(const Connection&, const Connection&) = default;
  };
  struct Result {
    SttResultPayload payload;
    friend bool operator==(const Result&, const Result&) = default;
  };
  struct Subtitle {
    SubtitleUpdate update;
    friend bool operator==(const Subtitle&, const Subtitle&) = default;
  };
  struct Error {
    error::AppError error;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Connection, Result, Subtitle, Error> value;

  friend bool operator==(const SttEvent&, const SttEvent&) = default;
};

}  // namespace quillora::stt
