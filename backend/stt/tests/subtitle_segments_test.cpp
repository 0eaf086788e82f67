/*
 * Feeds transcript and translation items to SubtitleSegments and checks the line update that comes
 * back for each. Two clocks are in play: an item's own time selects the line and forms its id,
 * while the manual clock supplies the update's timestamp. The table test describes expected
 * updates in short form and expands them before comparing; the later tests look at the stored
 * lines, at what clear() forgets and at a single segment's to_update(). Cue keys are remembered
 * between calls, so the order of the steps matters.
 */
#include "backend/stt/subtitle_segments.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/tests/soniox_tokens.hpp"
#include "backend/stt/tests/stt_event_printers.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;

// The flag is the item's own end of segment, separate from the finality of its words: a step below
// passes a final word with false here and still expects a final line.
SttResultPayload transcribe(std::int64_t time, std::vector<TranscriptWord> words,
                            bool end_of_segment) {
  SttResultPayload p;
  p.data_type = "transcribe";
  p.time = time;
  p.words = std::move(words);
  p.end_of_segment = end_of_segment;
  return p;
}

SttResultPayload translate(std::int64_t time, std::vector<TranscriptTranslation> trans,
                           bool end_of_segment) {
  SttResultPayload p;
  p.data_type = "translate";
  p.time = time;
  p.trans = std::move(trans);
  p.end_of_segment = end_of_segment;
  return p;
}

// An expected update reduced to what varies between steps. The id and the cue key are left out
// because update_of derives them.
struct line {
  std::int64_t time;
  std::string original;
  std::string target;
  std::string translated;
  std::int64_t changed_at;  // offset from k_t0
  bool final;
  bool cue = false;  // a cue with the translated text, the target and the derived key
  std::string source = "en";
};

// Expands the short form with the same id and key format that the segments must produce. A line of
// time 5 with target "en" and text "Hi" gets the id "stt-segment-5", and with cue set the key
// "stt-segment-5:en:Hi". Without cue, tts stays empty, so the comparison also fails on an
// unexpected cue.
SubtitleUpdate update_of(const line& l) {
  SubtitleUpdate u;
  u.id = "stt-segment-" + std::to_string(l.time);
  u.original_text = l.original;
  u.translated_text = l.translated;
  u.source_lang = l.source;
  u.target_lang = l.target;
  u.timestamp = k_t0 + l.changed_at;
  u.is_final = l.final;
  if (l.cue) {
    u.tts = TtsCue{l.translated, l.target, u.id + ":" + l.target + ":" + l.translated};
  }
  return u;
}

// One item and its answer; an empty expected means that apply() must return no update.
struct segment_step {
  std::int64_t at;  // wall-clock offset from k_t0 at which the item comes
  SttResultPayload item;
  std::optional<line> expected;
};

struct segments_case {
  const char* name;
  std::vector<segment_step> steps;
  std::optional<std::string> source_lang = std::nullopt;  // set before the first item
};

// Finality has two sources here: the line's own flag and that of the shown target's translation. A
// transcript sets the line's flag either way, while a partial translation does not take it back.
// So after a final "Uno" a partial "One" still reports final through the translation, and the
// partial "Uno y" that follows then makes the line partial. In the "de" and "ko" case no
// transcript comes between, so the line's flag stays set although the "ko" text is partial.
TEST(SubtitleSegmentsTest, TurnsItemsIntoLineUpdates) {
  // Two item times 500 ms apart, hence two lines; they have no bearing on the expected timestamps,
  // which count from k_t0.
  constexpr std::int64_t k_t = 1'704'067'200'500;
  constexpr std::int64_t k_u = 1'704'067'201'000;
  const segments_case cases[] = {
      {"a transcript makes the line of its time, without translation",
       {{0, transcribe(k_t, {{"Hello", false}}, false), line{k_t, "Hello", "", "", 0, false}},
        {10, transcribe(k_t, {{"Hello", false}, {" there", false}}, false),
         line{k_t, "Hello there", "", "", 10, false}},
        {20, transcribe(k_t, {{"Hello there", true}}, false),
         line{k_t, "Hello there", "", "", 20, true}}}},
      {"a final translation yields one cue per text",
       {{0, translate(k_t, {{false, "es", {"Hola"}}}, false), line{k_t, "", "es", "Hola", 0, false}},
        {10, translate(k_t, {{true, "es", {"Hola", " a todos"}}}, true),
         line{k_t, "", "es", "Hola a todos", 10, true, true}},
        // The same item again: the same line, no second cue.
        {20, translate(k_t, {{true, "es", {"Hola", " a todos"}}}, true),
         line{k_t, "", "es", "Hola a todos", 20, true}},
        // Another final text in the same language: a new cue.
        {30, translate(k_t, {{true, "es", {"Hola a todos."}}}, true),
         line{k_t, "", "es", "Hola a todos.", 30, true, true}},
        // Back to the first text: its key was used already.
        {40, translate(k_t, {{true, "es", {"Hola a todos"}}}, true),
         line{k_t, "", "es", "Hola a todos", 40, true}}}},
      {"a translation final by its element alone is final and cued",
       {{0, translate(k_t, {{true, "fr", {"Salut"}}}, false),
         line{k_t, "", "fr", "Salut", 0, true, true}}}},
      {"empty texts yield nothing and change nothing",
       {{0, translate(k_t, {{true, "es", {}}}, true), std::nullopt},
        // The line made for it is there, empty and untouched.
        {10, transcribe(k_t, {{"Later", false}}, false), line{k_t, "Later", "", "", 10, false}}}},
      {"an empty final translation is shown but never cued",
       {{0, translate(k_t, {{true, "es", {""}}}, true), line{k_t, "", "es", "", 0, true}}}},
      {"a partial transcript after a final translation",
       {{0, translate(k_t, {{true, "es", {"Uno"}}}, true), line{k_t, "", "es", "Uno", 0, true, true}},
        // Not final by itself any more, but its target's translation is.
        {10, transcribe(k_t, {{"One", false}}, false), line{k_t, "One", "es", "Uno", 10, true}},
        {20, translate(k_t, {{false, "es", {"Uno y"}}}, false),
         line{k_t, "One", "es", "Uno y", 20, false}}}},
      {"transcript updates show the smallest language code",
       {{0, translate(k_t, {{false, "ko", {"하나"}}}, false), line{k_t, "", "ko", "하나", 0, false}},
        {10, translate(k_t, {{false, "de", {"Eins"}}}, false), line{k_t, "", "de", "Eins", 10, false}},
        {20, transcribe(k_t, {{"One", false}}, false), line{k_t, "One", "de", "Eins", 20, false}}}},
      {"a final translation in one language keeps the line final",
       {{0, translate(k_t, {{true, "de", {"Eins"}}}, true), line{k_t, "", "de", "Eins", 0, true, true}},
        {10, translate(k_t, {{false, "ko", {"하"}}}, false), line{k_t, "", "ko", "하", 10, true}}}},
      {"languages that normalise alike share one entry",
       {{0, translate(k_t, {{false, "es-MX", {"Hola"}}}, false), line{k_t, "", "es", "Hola", 0, false}},
        {10, translate(k_t, {{true, " Spanish ", {"Buenas"}}}, true),
         line{k_t, "", "es", "Buenas", 10, true, true}},
        {20, transcribe(k_t, {{"Hi", false}}, false), line{k_t, "Hi", "es", "Buenas", 20, true}}}},
      {"the last element with texts is the target",
       {{0, translate(k_t, {{false, "ja", {"一"}}, {false, "DE", {"Ein"}}, {true, "fr", {}}}, false),
         line{k_t, "", "de", "Ein", 0, false}},
        {10, transcribe(k_t, {{"A", false}}, false), line{k_t, "A", "de", "Ein", 10, false}}}},
      {"segments that start in the same millisecond share one line",
       {{0, transcribe(k_t, {{"First", true}}, true), line{k_t, "First", "", "", 0, true}},
        {10, transcribe(k_u, {{"Second", false}}, false), line{k_u, "Second", "", "", 10, false}},
        // A clock that stepped back to k_t writes into the first line again.
        {20, transcribe(k_t, {{"Third", false}}, false), line{k_t, "Third", "", "", 20, false}}}},
      {"the source language is the session's language A",
       {{0, transcribe(k_t, {{"Hola", false}}, false),
         line{k_t, "Hola", "", "", 0, false, false, "ko"}},
        {10, translate(k_t, {{false, "ko", {"안녕"}}}, false),
         line{k_t, "Hola", "ko", "안녕", 10, false, false, "ko"}}},
       " Korean "},
      {"other items change nothing",
       {{0, transcribe(k_t, {}, true), std::nullopt},
        {0, translate(k_t, {}, true), std::nullopt},
        {0,
         [] {
           // The word and the time are valid, so the capital letter in the type is the reason for
           // getting no update: the type is matched with its case.
           auto p = transcribe(k_t, {{"x", true}}, true);
           p.data_type = "Transcribe";
           return p;
         }(),
         std::nullopt},
        {10, transcribe(k_t, {{"Now", false}}, false), line{k_t, "Now", "", "", 10, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock and fresh segments per case, so neither lines nor used cue keys carry over to
    // the next one. The clock is declared first because the segments are built on it.
    runtime::manual_clock clock;
    SubtitleSegments segments{clock};
    if (c.source_lang) {
      segments.set_source_lang(*c.source_lang);
    }
    std::int64_t now = 0;
    for (const auto& s : c.steps) {
      // Offsets count from the start of the case but the clock moves by differences: steps at 0,
      // 10 and 20 advance it by 0, 10 and 10 ms. Steps must therefore be listed in rising or equal
      // order of at.
      clock.advance(std::chrono::milliseconds(s.at - now));
      now = s.at;
      const auto update = segments.apply(s.item);
      if (s.expected) {
        // Compares an optional with a plain update, so a missing update fails here too.
        EXPECT_EQ(update, update_of(*s.expected)) << "at +" << s.at;
      } else {
        EXPECT_EQ(update, std::nullopt) << "at +" << s.at;
      }
    }
  }
}

// Returning no update does not mean that nothing was stored: the item still creates the line of
// its time, with no entry for "es" or "de". The line is not final either, although the item ends
// its segment and one element is marked final.
TEST(SubtitleSegmentsTest, EmptyTextsLeaveAnEmptyLineOfTheirTime) {
  runtime::manual_clock clock;
  SubtitleSegments segments{clock};
  EXPECT_EQ(segments.apply(translate(77, {{true, "es", {}}, {false, "de", {}}}, true)),
            std::nullopt);
  ASSERT_EQ(segments.segments().size(), 1u);
  // Lines are keyed by the item's time, not by their id.
  const SubtitleSegment& s = segments.segments().at(77);
  EXPECT_EQ(s.id, "stt-segment-77");
  EXPECT_TRUE(s.original_text.empty());
  EXPECT_TRUE(s.translations.empty());
  EXPECT_FALSE(s.final);
  EXPECT_EQ(s.updated_at_ms, k_t0);
}

TEST(SubtitleSegmentsTest, ClearDropsLinesAndCueMemoryButKeepsTheSourceLanguage) {
  runtime::manual_clock clock;
  SubtitleSegments segments{clock};
  EXPECT_EQ(segments.source_lang(), "en");
  segments.set_source_lang("JAPANESE");
  EXPECT_EQ(segments.source_lang(), "ja");

  const auto cued = translate(5, {{true, "en", {"Hi"}}}, true);
  // The first pass uses up the cue's key, so the second pass of the same item returns an update
  // without a cue.
  ASSERT_TRUE(segments.apply(cued)->tts);
  EXPECT_FALSE(segments.apply(cued)->tts);
  // Forgets the used keys together with the lines; otherwise the item applied below would come
  // back without its cue.
  segments.clear();
  EXPECT_TRUE(segments.segments().empty());
  EXPECT_EQ(segments.source_lang(), "ja");
  // A new line of the same time: its cue is attached again.
  const auto again = segments.apply(cued);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source_lang, "ja");
  EXPECT_EQ(again->tts, (TtsCue{"Hi", "en", "stt-segment-5:en:Hi"}));
}

// Calls to_update() directly, which is not a pure read: handing out a cue also records its key in
// the segment.
TEST(SubtitleSegmentTest, ToUpdateTakesTheGivenTargetOrTheSmallestCode) {
  // The arguments are the line's time, its source language and the time of its last change, which
  // comes back as the timestamp. The minus sign of the time is kept, hence the double hyphen in
  // the id.
  SubtitleSegment s{-3, "en", 9};
  EXPECT_EQ(s.id, "stt-segment--3");
  s.original_text = "One";
  s.translations["ko"] = {"하나", true};
  s.translations["de"] = {"Eins", false};

  // "de" sorts before "ko", so it is chosen even though only "ko" is final. Its translation is
  // partial and the line's own flag is unset, so there is neither finality nor a cue.
  const auto by_default = s.to_update(std::nullopt);
  EXPECT_EQ(by_default.target_lang, "de");
  EXPECT_EQ(by_default.translated_text, "Eins");
  EXPECT_FALSE(by_default.is_final);
  EXPECT_FALSE(by_default.tts);

  const auto korean = s.to_update("ko");
  EXPECT_TRUE(korean.is_final);
  EXPECT_EQ(korean.tts, (TtsCue{"하나", "ko", "stt-segment--3:ko:하나"}));
  // One key only: the earlier call for "de" recorded nothing. The outer parentheses keep the comma
  // between the template arguments from splitting the macro's arguments.
  EXPECT_EQ(s.cue_keys, (std::set<std::string, std::less<>>{"stt-segment--3:ko:하나"}));

  // A target without a translation: no text, no cue, the line's own finality.
  const auto missing = s.to_update("fr");
  EXPECT_EQ(missing.target_lang, "fr");
  EXPECT_TRUE(missing.translated_text.empty());
  EXPECT_FALSE(missing.is_final);
  EXPECT_FALSE(missing.tts);
  EXPECT_EQ(missing.timestamp, 9);
}

}  // namespace
}  // namespace quillora::stt
