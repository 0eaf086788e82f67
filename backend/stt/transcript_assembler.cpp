/*
 * Sorts the tokens of each provider result between the last closed segment and the open one, and
 * turns the updated texts into items. ingest places every translation token first, then updates
 * the closed segment, then the open one. close_segment builds the final items and moves the open
 * segment's state into m_closed, where awaits decides which late translations it still takes. Both
 * draw on one sequence counter, so items are numbered in the order they are built.
 */
#include "backend/stt/transcript_assembler.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/stt/wall_clock.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::stt {
namespace {

// ".", "!", "?", U+3002 ideographic full stop, U+FF01 and U+FF1F fullwidth exclamation and
// question marks. A UTF-8 suffix match is a match of the last character: none of these
// sequences can be the tail of a longer one.
constexpr std::array<std::string_view, 6> k_sentence_ends{".",      "!",      "?",
                                                          "\u3002", "\uff01", "\uff1f"};

bool ends_a_sentence(std::string_view text) noexcept {
  const std::string_view stripped = text::trim_white_space(text);
  return std::any_of(k_sentence_ends.begin(), k_sentence_ends.end(),
                     [&](std::string_view end) { return stripped.ends_with(end); });
}

std::string_view language_key(const SonioxToken& token) noexcept {
  if (token.language) {
    return *token.language;
  }
  if (token.source_language) {
    return *token.source_language;
  }
  return "unknown";
}

// Translation tokens of one result by language key, keys in ascending byte order.
using token_groups = std::map<std::string, token_refs, std::less<>>;

}  // namespace

// now_ms reads m_clock, so the class must keep declaring m_clock before m_segment_started_at_ms:
// members are initialised in declaration order.
TranscriptAssembler::TranscriptAssembler(runtime::clock& clock)
    : m_clock(clock), m_segment_started_at_ms(now_ms()) {}

std::int64_t TranscriptAssembler::now_ms() const {
  return wall_clock_ms(m_clock);
}

// With committed "Hel" and tail "lo wor", a final "lo" and a non-final " world" give committed
// "Hello" and tail " world". Tokens that are all final, or no tokens at all, leave the tail empty.
void TranscriptAssembler::extend(text_track& track, const token_refs& tokens) {
  std::string tail;
  for (const SonioxToken& t : tokens) {
    (t.is_final ? track.committed : tail) += t.text;
  }
  track.tail = std::move(tail);
}

bool TranscriptAssembler::closed_segment::awaits(
    std::string_view lang, const std::optional<std::string>& source_language) const {
  if (spoken.has_text && !spoken.marked) {
    return false;
  }
  if (source_language && !spoken.languages.empty() &&
      !spoken.languages.contains(*source_language)) {
    return false;
  }
  const auto track = translations.find(lang);
  if (track == translations.end() || track->second.empty()) {
    return window_open;
  }
  // Text without a tail is complete, so later tokens of the language go to the open segment; a
  // tail keeps it awaited even after the window has shut.
  return !track->second.tail.empty();
}

// A tail counts only where awaits agrees: a segment whose speech was all marked untranslated takes
// no token, so its tail could never be finished.
bool TranscriptAssembler::closed_segment::settled() const {
  return !window_open && std::none_of(translations.begin(), translations.end(), [&](const auto& e) {
    return !e.second.tail.empty() && awaits(e.first, std::nullopt);
  });
}

// Languages without a tail are skipped because close_segment or ingest already built their final
// item. The tail itself is dropped: committed "Good" with tail " mor" ends as "Good".
void TranscriptAssembler::seal(const closed_segment& closed, std::vector<SttResultPayload>& items) {
  for (const auto& [lang, track] : closed.translations) {
    if (!track.tail.empty() && !track.committed.empty() && closed.awaits(lang, std::nullopt)) {
      items.push_back(translation_at(closed.started_at_ms, lang, track.committed, true));
    }
  }
}

std::vector<SttResultPayload> TranscriptAssembler::ingest(const SonioxResult& result) {
  if (result.tokens.empty()) {
    return {};
  }
  const token_refs originals = original_tokens(result.tokens);
  const token_refs translations = translation_tokens(result.tokens);
  const bool all_final = std::all_of(result.tokens.begin(), result.tokens.end(),
                                     [](const SonioxToken& t) { return t.is_final; });
  // A result with translation tokens passes, since those may belong to the closed segment even at
  // an old audio position. After a close at 4200, an all-final original result at 4200 is dropped
  // and one at 4201 is handled.
  if (all_final && translations.empty() && result.final_audio_proc_ms >= 1 &&
      result.final_audio_proc_ms <= m_closed_final_audio_ms) {
    return {};
  }
  m_max_final_audio_ms = std::max(m_max_final_audio_ms, result.final_audio_proc_ms);

  bool open_tail = false;
  bool final_speech = false;  // the open segment gets final original text from this result
  // Position in the result of the first original token with text: a non-final translation
  // before it may still belong to the closed segment.
  std::size_t first_original_text = result.tokens.size();
  for (const SonioxToken& t : originals) {
    open_tail = open_tail || !t.is_final;
    if (t.text.empty()) {
      continue;
    }
    final_speech = final_speech || t.is_final;
    // Works because t refers to an element of result.tokens itself, not to a copy. Without
    // original text the value stays at the token count and restricts nothing.
    first_original_text =
        std::min(first_original_text, static_cast<std::size_t>(&t - result.tokens.data()));
    m_spoken.has_text = true;
    // A token without a status counts as translatable, so the segment can still await a
    // translation.
    m_spoken.marked =
        m_spoken.marked || !t.translation_status || *t.translation_status != k_untranslated_status;
    if (t.language) {
      m_spoken.languages.insert(*t.language);
    }
  }

  // Every token is placed by the tracks as they stood before this result.
  token_groups late;
  token_groups open;
  for (const SonioxToken& t : translations) {
    const auto position = static_cast<std::size_t>(&t - result.tokens.data());
    const std::string_view lang = language_key(t);
    // With original text first at position 3, a non-final token at 2 can go to the closed segment
    // and one at 4 cannot; a final token can from either place.
    const bool to_closed = m_closed && m_closed->awaits(lang, t.source_language) &&
                           (t.is_final || position < first_original_text);
    (to_closed ? late : open)[std::string(lang)].push_back(t);
  }

  std::vector<SttResultPayload> items;
  if (m_closed) {
    for (auto& [lang, group] : late) {
      text_track& track = m_closed->translations[lang];
      extend(track, group);
      if (track.tail.empty()) {
        if (!track.committed.empty()) {
          items.push_back(translation_at(m_closed->started_at_ms, lang, track.committed, true));
        }
      } else {
        items.push_back(translation_at(m_closed->started_at_ms, lang, track.running(), false));
      }
    }
    // Done only after the late tokens are placed and applied, so that a translation arriving
    // together with the next line's first final words still reaches the closed segment.
    if (final_speech) {
      m_closed->window_open = false;
    }
    if (m_closed->settled()) {
      m_closed.reset();
    }
  }

  // Without this guard a result carrying only translations would wipe the original tail, as extend
  // replaces it each time.
  if (!originals.empty()) {
    extend(m_original, originals);
  }
  for (auto& [lang, group] : open) {
    extend(m_translations[lang], group);
  }

  std::string running = m_original.running();
  if (!running.empty()) {
    // Open tokens are sent again in later results, so without the comparison the same sentence
    // could raise a request each time.
    if (open_tail && ends_a_sentence(running) && running != m_last_finalize_text) {
      m_last_finalize_text = running;
      m_finalize_requested = true;
    }
    items.push_back(transcript_payload(std::move(running), false));
  }
  for (const auto& [lang, group] : open) {
    std::string text = m_translations[lang].running();
    if (!text.empty()) {
      items.push_back(translation_payload(lang, std::move(text), false));
    }
  }
  return items;
}

std::vector<SttResultPayload> TranscriptAssembler::close_segment() {
  std::vector<SttResultPayload> items;
  bool had_text = !m_original.empty();
  for (const auto& [lang, track] : m_translations) {
    had_text = had_text || !track.empty();
  }
  // Must run before m_closed is replaced below. An empty segment leaves the closed one in place,
  // still able to take tokens, so nothing is sealed then.
  if (had_text && m_closed) {
    seal(*m_closed, items);
  }
  std::string running = m_original.running();
  if (!running.empty()) {
    items.push_back(transcript_payload(std::move(running), true));
  }
  for (const auto& [lang, track] : m_translations) {
    if (track.tail.empty() && !track.committed.empty()) {
      items.push_back(translation_payload(lang, track.committed, true));
    }
  }
  if (had_text) {
    m_closed =
        closed_segment{m_segment_started_at_ms, std::move(m_translations), std::move(m_spoken)};
  }
  m_closed_final_audio_ms = std::max(m_closed_final_audio_ms, m_max_final_audio_ms);
  m_original = {};
  // Needed after the move too: moving only copies the two flags, and a stale has_text would carry
  // over into the new segment.
  m_spoken = {};
  m_translations.clear();
  m_last_finalize_text.clear();
  m_finalize_requested = false;
  // With a former start of 1000 and a clock that now reads 998, the new segment starts at 1001.
  m_segment_started_at_ms = std::max(now_ms(), m_segment_started_at_ms + 1);
  return items;
}

SttResultPayload TranscriptAssembler::transcript_payload(std::string text, bool final) {
  return transcript_at(m_segment_started_at_ms, std::move(text), final);
}

SttResultPayload TranscriptAssembler::translation_payload(std::string lang, std::string text,
                                                          bool final) {
  return translation_at(m_segment_started_at_ms, std::move(lang), std::move(text), final);
}

SttResultPayload TranscriptAssembler::transcript_at(std::int64_t time, std::string text,
                                                    bool final) {
  SttResultPayload item;
  item.data_type = k_transcribe_data_type;
  item.time = time;
  item.seqnum = ++m_seqnum_counter;
  item.words.push_back(TranscriptWord{std::move(text), final});
  item.end_of_segment = final;
  item.text_ts = now_ms();
  item.start_text_ts = time;
  return item;
}

SttResultPayload TranscriptAssembler::translation_at(std::int64_t time, std::string lang,
                                                     std::string text, bool final) {
  SttResultPayload item;
  item.data_type = k_translate_data_type;
  item.time = time;
  item.seqnum = ++m_seqnum_counter;
  item.trans.push_back(TranscriptTranslation{final, std::move(lang), {std::move(text)}});
  item.end_of_segment = final;
  item.text_ts = now_ms();
  item.start_text_ts = time;
  return item;
}

// Each request is reported once: a second call gives false until ingest raises another.
bool TranscriptAssembler::take_finalize_requested() noexcept {
  return std::exchange(m_finalize_requested, false);
}

void TranscriptAssembler::reset() {
  m_original = {};
  m_spoken = {};
  m_translations.clear();
  m_closed.reset();
  m_last_finalize_text.clear();
  m_seqnum_counter = 0;
  // Both audio positions go back to 0, so that low positions in later results are not taken for
  // repeated audio.
  m_max_final_audio_ms = 0;
  m_closed_final_audio_ms = 0;
  m_finalize_requested = false;
  m_segment_started_at_ms = now_ms();
}

}  // namespace quillora::stt
