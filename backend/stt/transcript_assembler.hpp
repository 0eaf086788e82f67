#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/runtime/clock.hpp"
#include "backend/stt/soniox_protocol.hpp"
#include "backend/stt/stt_event.hpp"

namespace quillora::stt {

// Turns the provider's results into transcript and translation items, one segment (a spoken
// line) at a time.
//
// Text assembly. The provider sends each final token once and re-sends its non-final tokens,
// possibly changed, in every result until they turn final; a result lists its final tokens
// first. For the original speech and for each translation language alike, the assembler keeps
// - the committed text: the texts of every final token of that kind received in the segment, in
//   arrival order;
// - the open tail: the texts of the non-final tokens of the latest result that carried any
//   token of that kind (original, or that language), replacing the previous tail;
// and the running text is the committed text followed by the tail, with nothing between them.
// A translation token's language key is its `language`, else its `source_language`, else
// "unknown".
//
// Segments and items. A segment opens at construction, at `reset` and at every `close_segment`;
// `time` of its items is the wall-clock millisecond at which it opened, and names its line: so a
// segment opened by `close_segment` starts at least one millisecond after the one it follows (two
// results handled within one millisecond, or a wall clock stepped back, would otherwise give two
// segments one line, the later one overwriting the earlier). Every item takes the next
// `seqnum` (1 after construction or `reset`; it keeps counting across segments). `ingest` builds
// partial items (`end_of_segment` false), `close_segment` the final ones.
//
// Which segment a translation belongs to. The provider translates the speech in order, chunk by
// chunk behind its transcription, and lists a result's final tokens first, transcription before
// translation; translated tokens carry no timing. So the final translation of a segment that has
// just closed can stand after the next segment's first final words, and its place in the result
// says nothing about its segment. The assembler follows the order of each language's translation
// stream instead: a final translation token goes to the closed segment (the last one that closed
// with text) while that segment awaits a translation into the token's language, wherever the
// token stands in the result, and to the open segment otherwise. A non-final translation token
// goes to the closed segment only while it awaits that language and the token stands before the
// result's first original token with text; later non-final text is the open segment's. The
// closed segment awaits a translation into a language
// - never when every original token of it with text was marked untranslated
//   (`translation_status` "none"): such a line is never translated;
// - never from a token whose `source_language` is none of the languages its original tokens
//   were spoken in (when both are known): that token translates other speech;
// - while that language has an open tail there (its translation is still being written);
// - for a language it has no text of yet: until the end of the result in which the open
//   segment first has final original text (the next line's words are final, so the provider
//   has moved on to them);
// - never once that language holds committed text and no open tail (its translation is final).
// Each language of the closed segment that a result touches yields one item with the closed
// segment's `time`: final, with the committed text, when no open tail is left; partial, with the
// running text, while there is one. A final translation item therefore never carries text of
// non-final tokens, so no speech cue is made from text the provider may still change. When the
// open segment closes with text, it becomes the closed segment and the former one is sealed:
// each language it still awaited with an open tail yields a final item with its committed text
// (none when that is empty). A single result that carries both the closed segment's missing
// translation and the open segment's own, in one language and all final, gives the whole run to
// the closed segment: the token order marks no boundary inside it.
//
// Threads: none of its own and not thread-safe; the owner serialises every call (the manager
// holds it behind an asynchronous lock). Lifetime: `clock` must outlive the assembler.
class TranscriptAssembler {
 public:
  // Opens the first segment at the clock's wall-clock time.
  explicit TranscriptAssembler(runtime::clock& clock);

  // The items one result yields, in publishing order:
  // 1. items of the closed segment for the translation tokens it took, one per language at most,
  //    languages in ascending byte order;
  // 2. the partial transcript item with the open segment's running original text, when that is
  //    not empty (also when this result carried no original token);
  // 3. one partial translation item per language that this result touched in the open segment
  //    and whose running text is not empty, in ascending byte order.
  // No items, and no change, for a result without tokens, and for a result whose tokens are all
  // final original tokens and whose `final_audio_proc_ms` lies in 1 ..= the greatest value seen
  // when a segment last closed (it repeats audio that closed segment already covered).
  // Requests a finalize (`take_finalize_requested`) when some original token of the result is
  // not final, the running original text without trailing Unicode white space ends in ".", "!",
  // "?", U+3002, U+FF01 or U+FF1F, and it differs from the running text of the last request in
  // this segment.
  [[nodiscard]] std::vector<SttResultPayload> ingest(const SonioxResult& result);

  // Closes the open segment and opens the next one at the clock's wall-clock time. Returns, when
  // the open segment had text, the sealing items of the former closed segment (see above), then
  // the final items of the segment that closes now, built with its `time`: the transcript item
  // with the running original text when not empty, then one translation item per language whose
  // open tail is empty and committed text not empty, in ascending byte order. A language with an
  // open tail yields no final item now; its tokens may still arrive late (see above). The
  // segment becomes the closed segment when it had any text; closing an empty segment (a lone
  // end marker after a finalize) keeps the earlier one. Clears the finalize request.
  [[nodiscard]] std::vector<SttResultPayload> close_segment();

  // One item of the open segment, taking the next `seqnum`: `time` and `start_text_ts` the
  // segment's start, `text_ts` now, `end_of_segment` and the word's or element's finality
  // `final`.
  [[nodiscard]] SttResultPayload transcript_payload(std::string text, bool final);
  [[nodiscard]] SttResultPayload translation_payload(std::string lang, std::string text,
                                                     bool final);

  // Reads and clears the finalize request that `ingest` set.
  [[nodiscard]] bool take_finalize_requested() noexcept;

  // As after construction: no text, no closed segment, `seqnum` back to 0, no audio
  // positions, no finalize request, a new segment opened now. Used by the keyed start and the
  // stop of the manager.
  void reset();

 private:
  struct text_track {
    std::string committed;
    std::string tail;

    [[nodiscard]] std::string running() const { return committed + tail; }
    [[nodiscard]] bool empty() const noexcept { return committed.empty() && tail.empty(); }
  };
  using language_tracks = std::map<std::string, text_track, std::less<>>;

  // What the open segment's original tokens say about its translation.
  struct speech {
    std::set<std::string, std::less<>> languages;  // `language` of original tokens with text
    bool has_text = false;                         // some original token had text
    bool marked = false;  // some original token with text is not marked untranslated
  };

  struct closed_segment {
    std::int64_t started_at_ms = 0;
    language_tracks translations;
    speech spoken;
    // Languages it has no text of are still awaited: the open segment has had no final original
    // text yet.
    bool window_open = true;

    // Whether a token of `lang` from speech in `source_language` belongs here.
    [[nodiscard]] bool awaits(std::string_view lang,
                              const std::optional<std::string>& source_language) const;
    // No language can still be awaited.
    [[nodiscard]] bool settled() const;
  };

  [[nodiscard]] SttResultPayload transcript_at(std::int64_t time, std::string text, bool final);
  [[nodiscard]] SttResultPayload translation_at(std::int64_t time, std::string lang,
                                                std::string text, bool final);
  [[nodiscard]] std::int64_t now_ms() const;
  // Final tokens extend `committed`; the non-final ones replace `tail`.
  static void extend(text_track& track, const token_refs& tokens);
  // The final items with committed text of each language still open in `closed`.
  void seal(const closed_segment& closed, std::vector<SttResultPayload>& items);

  runtime::clock& m_clock;
  text_track m_original;
  speech m_spoken;
  language_tracks m_translations;
  std::optional<closed_segment> m_closed;  // may still take translation tokens
  std::string m_last_finalize_text;
  std::uint64_t m_seqnum_counter = 0;
  std::int64_t m_segment_started_at_ms = 0;
  std::uint64_t m_max_final_audio_ms = 0;
  std::uint64_t m_closed_final_audio_ms = 0;
  bool m_finalize_requested = false;
};

}  // namespace quillora::stt
