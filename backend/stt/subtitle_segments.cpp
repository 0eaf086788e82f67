/*
 * Keeps one subtitle line per segment start time and turns incoming items into updates of those
 * lines. `apply` picks the branch by the item's data type, finds or makes the line through
 * `segment_at`, changes its text or translations, and returns what `to_update` builds from it.
 * Transcript and translation items with the same `time` meet in one line, whichever comes first.
 * `to_update` also changes the line, since it records the speech cues it hands out.
 */
#include "backend/stt/subtitle_segments.hpp"

#include <algorithm>
#include <utility>

#include "backend/stt/wall_clock.hpp"
#include "backend/text/language_code.hpp"

namespace quillora::stt {

SubtitleSegment::SubtitleSegment(std::int64_t start_time, std::string source_lang,
                                 std::int64_t now_ms)
    : id("stt-segment-" + std::to_string(start_time)),
      source_lang(std::move(source_lang)),
      updated_at_ms(now_ms) {}

SubtitleUpdate SubtitleSegment::to_update(std::optional<std::string_view> target) {
  SubtitleUpdate update;
  update.id = id;
  update.original_text = original_text;
  update.source_lang = source_lang;
  update.timestamp = updated_at_ms;
  update.is_final = final;
  if (target) {
    update.target_lang = *target;
  } else if (!translations.empty()) {
    // The map is ordered by code, so with "de" and "fr" stored this picks "de".
    update.target_lang = translations.begin()->first;
  }
  const auto it = translations.find(update.target_lang);
  if (it != translations.end()) {
    const translation& t = it->second;
    update.translated_text = t.text;
    update.is_final = final || t.final;
    if (t.final && !t.text.empty()) {
      // The text is part of the key: on line "stt-segment-1500" with target "de", a final "Hallo"
      // gives "stt-segment-1500:de:Hallo", and a corrected final text gives a new key and so a new
      // cue.
      std::string key = id + ":" + update.target_lang + ":" + t.text;
      if (cue_keys.insert(key).second) {
        update.tts = TtsCue{t.text, update.target_lang, std::move(key)};
      }
    }
  }
  return update;
}

SubtitleSegments::SubtitleSegments(runtime::clock& clock)
    : m_clock(clock), m_source_lang(text::normalize_language_code("en")) {}

SubtitleSegment& SubtitleSegments::segment_at(std::int64_t start_time, std::int64_t now_ms) {
  auto it = m_segments.find(start_time);
  if (it == m_segments.end()) {
    it = m_segments.emplace(start_time, SubtitleSegment(start_time, m_source_lang, now_ms)).first;
  }
  return it->second;
}

std::optional<SubtitleUpdate> SubtitleSegments::apply(const SttResultPayload& item) {
  if (item.data_type == k_transcribe_data_type && !item.words.empty()) {
    const std::int64_t now = wall_clock_ms(m_clock);
    SubtitleSegment& segment = segment_at(item.time, now);
    // An item's words replace the text instead of extending it, because `original_text` holds the
    // latest item only.
    segment.original_text.clear();
    for (const TranscriptWord& w : item.words) {
      segment.original_text += w.text;
    }
    segment.final =
        item.end_of_segment || std::any_of(item.words.begin(), item.words.end(),
                                           [](const TranscriptWord& w) { return w.is_final; });
    segment.updated_at_ms = now;
    return segment.to_update(std::nullopt);
  }

  if (item.data_type == k_translate_data_type && !item.trans.empty()) {
    const std::int64_t now = wall_clock_ms(m_clock);
    SubtitleSegment& segment = segment_at(item.time, now);
    std::optional<std::string> last_language;
    for (const TranscriptTranslation& element : item.trans) {
      if (element.texts.empty()) {
        continue;
      }
      std::string language = text::normalize_language_code(element.lang);
      std::string joined;
      for (const std::string& t : element.texts) {
        joined += t;
      }
      // `language` is copied as the map key here, so it can still be moved into `last_language`
      // afterwards.
      segment.translations.insert_or_assign(
          language,
          SubtitleSegment::translation{std::move(joined), item.end_of_segment || element.is_final});
      last_language = std::move(language);
    }
    if (!last_language) {
      return std::nullopt;
    }
    // Looks at all translations stored for the line, not just this item's: a final "de" from an
    // earlier item keeps the line final while "fr" is still running.
    segment.final =
        item.end_of_segment || std::any_of(segment.translations.begin(), segment.translations.end(),
                                           [](const auto& entry) { return entry.second.final; });
    segment.updated_at_ms = now;
    return segment.to_update(*last_language);
  }

  return std::nullopt;
}

void SubtitleSegments::clear() noexcept {
  m_segments.clear();
}

void SubtitleSegments::set_source_lang(std::string_view language) {
  m_source_lang = text::normalize_language_code(language);
}

}  // namespace quillora::stt
