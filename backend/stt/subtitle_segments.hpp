#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/runtime/clock.hpp"
#include "backend/stt/stt_event.hpp"

namespace quillora::stt {

// The subtitle line of one segment: what the overlay shows for it, and which speech cues it
// already carried. Times are wall-clock milliseconds since the UNIX epoch (`wall_clock_ms`).
struct SubtitleSegment {
  struct translation {
    std::string text;
    bool final = false;

    friend bool operator==(const translation&, const translation&) = default;
  };

  // A line without text, translations or cues, not final, changed at `now_ms`; its `id` is
  // "stt-segment-" followed by `start_time` in decimal.
  SubtitleSegment(std::int64_t start_time, std::string source_lang, std::int64_t now_ms);

  // The line as the overlay gets it, in `target` (default: the smallest language code the line
  // has a translation in; empty when it has none):
  // - `translated_text` is the target's translation, or empty;
  // - `is_final` is `final`, or true when the target's translation is final;
  // - `tts` is attached when the target's translation is final and not empty and its cue key
  //   ("<id>:<target>:<text>") was not attached before; the key is then recorded, so each key
  //   is attached once in the life of the line.
  [[nodiscard]] SubtitleUpdate to_update(std::optional<std::string_view> target);

  std::string id;
  std::string original_text;  // the text of the latest transcript item
  std::string source_lang;    // the session's language A when the line was made
  std::map<std::string, translation, std::less<>> translations;  // by normalised language code
  std::int64_t updated_at_ms = 0;
  std::set<std::string, std::less<>> cue_keys;
  bool final = false;
};

// The lines of the current connection, one per segment start time, and the rule that turns each
// transcript or translation item into the update of its line.
//
// Threads: not thread-safe; the owner serialises every call (the manager holds it behind an
// asynchronous lock, held until the update is published so that updates leave in item order).
// Lifetime: `clock` must outlive it. Memory: one line per segment until `clear`.
class SubtitleSegments {
 public:
  // No lines; `source_lang` is the code of "en".
  explicit SubtitleSegments(runtime::clock& clock);

  // The update of the item's line (the line of its `time`, made when new), or none:
  // - a "transcribe" item with words sets the line's text (its words' texts joined) and its
  //   `final` (the item's `end_of_segment`, or any word final), and yields `to_update` in the
  //   line's default language;
  // - a "translate" item with elements sets, for each element with texts, the translation of
  //   `normalize_language_code`(lang) (texts joined; final when the item's `end_of_segment` or
  //   the element's `is_final`), replacing what that language had, then the line's `final` (the
  //   item's `end_of_segment`, or any translation of the line final), and yields `to_update` in
  //   the last element's language; when no element has texts it yields none, but a line made
  //   for it stays;
  // - any other item yields none and changes nothing.
  // Every change stamps the line's `updated_at_ms` with the clock's wall-clock time.
  [[nodiscard]] std::optional<SubtitleUpdate> apply(const SttResultPayload& item);

  // Drops every line; `source_lang` stays.
  void clear() noexcept;

  // The language written into lines made from now on: `normalize_language_code`(language).
  void set_source_lang(std::string_view language);

  [[nodiscard]] const std::string& source_lang() const noexcept { return m_source_lang; }
  [[nodiscard]] const std::map<std::int64_t, SubtitleSegment>& segments() const noexcept {
    return m_segments;
  }

 private:
  SubtitleSegment& segment_at(std::int64_t start_time, std::int64_t now_ms);

  runtime::clock& m_clock;
  std::string m_source_lang;
  std::map<std::int64_t, SubtitleSegment> m_segments;
};

}  // namespace quillora::stt
