/*
 * Streams transcript items, cues and line updates as one-line text in braces. Spoken and
 * translated texts, cue keys and the culture go through testing::PrintToString, so quotes, spaces
 * and empty strings stay visible in a failure message, while ids and language codes are written as
 * they are. The overload for an update hands its cue on to the overload for cues.
 */
#pragma once

// GoogleTest printers for the result-path types, so that a failed comparison of item lists shows
// the items. Found by argument-dependent lookup, hence in the types' namespace.

#include <ostream>

#include <gtest/gtest.h>

#include "backend/stt/stt_event.hpp"

namespace quillora::stt {

inline void PrintTo(const SttResultPayload& item, std::ostream* out) {
  *out << "{" << item.data_type << " #" << item.seqnum << " time=" << item.time
       << " text_ts=" << item.text_ts << " start_text_ts=" << item.start_text_ts
       << (item.end_of_segment ? " final" : " partial");
  // A final word comes out as word("Hello", final) and a partial one as word("Hello").
  for (const auto& w : item.words) {
    *out << " word(" << testing::PrintToString(w.text) << (w.is_final ? ", final)" : ")");
  }
  for (const auto& t : item.trans) {
    *out << " trans(" << t.lang << ", " << testing::PrintToString(t.texts)
         << (t.is_final ? ", final)" : ")");
  }
  // These four print together or not at all: one value that is not zero or empty brings in the
  // others, so items built without them stay short.
  if (item.uid != 0 || item.duration_ms != 0 || !item.culture.empty() ||
      item.sentence_end_index != 0) {
    *out << " uid=" << item.uid << " duration_ms=" << item.duration_ms
         << " culture=" << testing::PrintToString(item.culture)
         << " sentence_end_index=" << item.sentence_end_index;
  }
  *out << "}";
}

inline void PrintTo(const TtsCue& cue, std::ostream* out) {
  *out << "{cue " << testing::PrintToString(cue.text) << " " << cue.lang << " key "
       << testing::PrintToString(cue.key) << "}";
}

inline void PrintTo(const SubtitleUpdate& u, std::ostream* out) {
  *out << "{" << u.id << " " << testing::PrintToString(u.original_text) << " -> " << u.target_lang
       << " " << testing::PrintToString(u.translated_text) << " source=" << u.source_lang
       << " ts=" << u.timestamp << (u.is_final ? " final" : " partial");
  if (u.tts) {
    *out << " ";
    PrintTo(*u.tts, out);
  }
  *out << "}";
}

}  // namespace quillora::stt
