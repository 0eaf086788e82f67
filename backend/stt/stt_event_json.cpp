/*
 * Turns speech-to-text items into JSON by appending to a string the caller owns. The object
 * functions open a writer on that string, put the members in a fixed order and close it with
 * `end`. Nested items go into the same string: the payload function passes the word and
 * translation functions to `append_array`, and the subtitle function calls the cue function. The
 * `to_json` overloads start from an empty string and call the matching append function.
 */
#include "backend/stt/stt_event_json.hpp"

#include "backend/json/object_writer.hpp"
#include "backend/json/writer.hpp"

namespace quillora::stt {

void append_connection_state(std::string& out, SttConnectionState state) {
  json::append_string(out, to_string(state));
}

void append_transcript_word(std::string& out, const TranscriptWord& word) {
  json::object_writer o(out);
  o.string("text", word.text).boolean("isFinal", word.is_final);
  o.end();
}

void append_transcript_translation(std::string& out, const TranscriptTranslation& translation) {
  json::object_writer o(out);
  o.boolean("isFinal", translation.is_final)
      .string("lang", translation.lang)
      .strings("texts", translation.texts);
  o.end();
}

void append_result_payload(std::string& out, const SttResultPayload& payload) {
  json::object_writer o(out);
  o.string("dataType", payload.data_type)
      .integer("uid", payload.uid)
      .integer("time", payload.time)
      .integer("seqnum", payload.seqnum);
  // `key` writes the member name and gives back the string to append to, so the element function
  // continues exactly where this object stands.
  json::append_array(o.key("words"), payload.words, append_transcript_word);
  json::append_array(o.key("trans"), payload.trans, append_transcript_translation);
  o.boolean("endOfSegment", payload.end_of_segment)
      .integer("textTs", payload.text_ts)
      .integer("startTextTs", payload.start_text_ts)
      .integer("durationMs", payload.duration_ms)
      .string("culture", payload.culture)
      .integer("sentenceEndIndex", payload.sentence_end_index);
  o.end();
}

void append_tts_cue(std::string& out, const TtsCue& cue) {
  json::object_writer o(out);
  o.string("text", cue.text).string("lang", cue.lang).string("key", cue.key);
  o.end();
}

void append_subtitle_update(std::string& out, const SubtitleUpdate& update) {
  json::object_writer o(out);
  o.string("id", update.id)
      .string("originalText", update.original_text)
      .string("translatedText", update.translated_text)
      .string("sourceLang", update.source_lang)
      .string("targetLang", update.target_lang)
      .integer("timestamp", update.timestamp)
      .boolean("isFinal", update.is_final);
  // Both branches write the key, so the member is present either way; a line without a cue ends in
  // "tts":null.
  if (update.tts)
    append_tts_cue(o.key("tts"), *update.tts);
  else
    o.key("tts") += "null";
  o.end();
}

std::string to_json(SttConnectionState state) {
  std::string out;
  append_connection_state(out, state);
  return out;
}

std::string to_json(const SttResultPayload& payload) {
  std::string out;
  append_result_payload(out, payload);
  return out;
}

std::string to_json(const SubtitleUpdate& update) {
  std::string out;
  append_subtitle_update(out, update);
  return out;
}

}  // namespace quillora::stt
