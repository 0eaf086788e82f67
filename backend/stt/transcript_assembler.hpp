#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
// `time` of its items is the wall-clock millisecond at which it opened. Every item takes the next
// `seqnum` (1 after construction or `reset`; it keeps counting across segments). `ingest` builds
// partial items (`end_of_segment` false), `close_segment` the final ones.
//
// Late translations. The provider may deliver the translation of a sentence after the sentence
// and after its end marker. Translation tokens that arrive after a segment closed, while the
// open segment has no original text yet, belong to the closed segment (the last one that had
// text): they extend its tracks by the rule above, and each language they touch yields one item
// with the closed segment's `time`:
// - final, with the committed text, when the language has no open tail left;
// - partial, with the running text, while it has one.
// A final translation item therefore never carries text of non-final tokens, so no speech cue
// is made from text the provider may still change. Within a result, the translation tokens that
// stand before its first original token with text are the late ones; the rest belong to the
// open segment. When original text first arrives in the open segment, the closed segment is
// sealed: each of its languages that still has an open tail yields a final item with its
// committed text (none when that is empty), and later translation tokens go to the open
// segment.
//
// Threads: none of its own and not thread-safe; the owner serialises every call (the manager
// holds it behind an asynchronous lock). Lifetime: `clock` must outlive the assembler.
class TranscriptAssembler {
 public:
  // Opens the first segment at the clock's wall-clock time.
  explicit TranscriptAssembler(runtime::clock& clock);

  // The items one result yields, in publishing order:
  // 1. items of the closed segment for late translation tokens, and its sealing items, one per
  //    language at most, languages in ascending byte order;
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

  // Closes the open segment and opens the next one at the clock's wall-clock time. Returns the
  // final items of the closed segment, built with its `time`: the transcript item with the
  // running original text when not empty, then one translation item per language whose open
  // tail is empty and committed text not empty, in ascending byte order. A language with an
  // open tail yields no final item now; its tokens may still arrive late (see above). The
  // segment becomes the target of late translations when it had any text; closing an empty
  // segment (a lone end marker after a finalize) keeps the earlier target. Clears the finalize
  // request.
  [[nodiscard]] std::vector<SttResultPayload> close_segment();

  // One item of the open segment, taking the next `seqnum`: `time` and `start_text_ts` the
  // segment's start, `text_ts` now, `end_of_segment` and the word's or element's finality
  // `final`.
  [[nodiscard]] SttResultPayload transcript_payload(std::string text, bool final);
  [[nodiscard]] SttResultPayload translation_payload(std::string lang, std::string text,
                                                     bool final);

  // Reads and clears the finalize request that `ingest` set.
  [[nodiscard]] bool take_finalize_requested() noexcept;

  // As after construction: no text, no late-translation target, `seqnum` back to 0, no audio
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

  struct closed_segment {
    std::int64_t started_at_ms = 0;
    language_tracks translations;
  };

  [[nodiscard]] SttResultPayload transcript_at(std::int64_t time, std::string text, bool final);
  [[nodiscard]] SttResultPayload translation_at(std::int64_t time, std::string lang,
                                                std::string text, bool final);
  [[nodiscard]] std::int64_t now_ms() const;
  // Final tokens extend `committed`; the non-final ones replace `tail`.
  static void extend(text_track& track, const token_refs& tokens);

  runtime::clock& m_clock;
  text_track m_original;
  language_tracks m_translations;
  std::optional<closed_segment> m_closed;  // target of late translation tokens
  std::string m_last_finalize_text;
  std::uint64_t m_seqnum_counter = 0;
  std::int64_t m_segment_started_at_ms = 0;
  std::uint64_t m_max_final_audio_ms = 0;
  std::uint64_t m_closed_final_audio_ms = 0;
  bool m_finalize_requested = false;
};

}  // namespace quillora::stt
