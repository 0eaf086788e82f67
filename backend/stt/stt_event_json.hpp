#pragma once

#include <string>

#include "backend/stt/stt_event.hpp"

// The compact JSON forms of the speech-to-text items that reach the pages: "stt://connection"
// (a bare state string), "stt://result" (`SttResultPayload`) and "subtitle://update"
// (`SubtitleUpdate`). Keys are written in the order the members are declared in stt_event.hpp,
// texts as raw UTF-8 with only quotes, backslashes and control characters escaped. Writing only
// appends to `out`; it fails only when the string cannot grow.
namespace quillora::stt {

// "connected"
void append_connection_state(std::string& out, SttConnectionState state);
// {"text","isFinal"}
void append_transcript_word(std::string& out, const TranscriptWord& word);
// {"isFinal","lang","texts"}
void append_transcript_translation(std::string& out, const TranscriptTranslation& translation);
// {"dataType","uid","time","seqnum","words","trans","endOfSegment","textTs","startTextTs",
//  "durationMs","culture","sentenceEndIndex"}; "words" and "trans" are [] when empty.
void append_result_payload(std::string& out, const SttResultPayload& payload);
// {"text","lang","key"}
void append_tts_cue(std::string& out, const TtsCue& cue);
// {"id","originalText","translatedText","sourceLang","targetLang","timestamp","isFinal","tts"};
// "tts" is null when the line has no cue.
void append_subtitle_update(std::string& out, const SubtitleUpdate& update);

[[nodiscard]] std::string to_json(SttConnectionState state);
[[nodiscard]] std::string to_json(const SttResultPayload& payload);
[[nodiscard]] std::string to_json(const SubtitleUpdate& update);

}  // namespace quillora::stt
