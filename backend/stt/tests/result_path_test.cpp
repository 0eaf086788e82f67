// The assembler's items as the subtitle lines take them: where a late translation lands, and
// which texts are offered for speech.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/subtitle_segments.hpp"
#include "backend/stt/tests/soniox_tokens.hpp"
#include "backend/stt/tests/stt_event_printers.hpp"
#include "backend/stt/transcript_assembler.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;

// One provider frame, with `at` counted in milliseconds from the start of the test. run_path
// advances the clock by the difference from the step before, so steps have to stand in time order:
// 0, 50 and 60 become advances of 0, 50 and 10.
struct path_step {
  std::int64_t at;
  std::vector<SonioxToken> tokens;
  bool end = false;
  std::uint64_t final_audio_proc_ms = 0;
};

// Runs the steps through the assembler into the subtitle lines; returns the cues, in order.
std::vector<TtsCue> run_path(runtime::manual_clock& clock, TranscriptAssembler& assembler,
                             SubtitleSegments& segments, const std::vector<path_step>& steps) {
  std::vector<TtsCue> cues;
  std::int64_t now = 0;
  for (const auto& s : steps) {
    clock.advance(std::chrono::milliseconds(s.at - now));
    now = s.at;
    SonioxResult r;
    r.tokens = s.tokens;
    r.endpoint = s.end;
    r.final_audio_proc_ms = s.final_audio_proc_ms;
    // Ingesting comes before closing, so words that arrive together with the endpoint still belong
    // to the segment it ends, as at step 50 of the second test. The closing items are appended
    // behind them and so applied last.
    auto items = assembler.ingest(r);
    if (r.endpoint) {
      auto closing = assembler.close_segment();
      items.insert(items.end(), closing.begin(), closing.end());
    }
    for (const auto& item : items) {
      // An item may yield no update, and an update may carry nothing to speak; both are passed
      // over, so the returned list holds exactly the texts offered for speech.
      if (auto update = segments.apply(item); update && update->tts) {
        cues.push_back(*update->tts);
      }
    }
  }
  return cues;
}

TEST(ResultPathTest, LateTranslationReachesItsLineAndOnlyFinalTextIsCued) {
  runtime::manual_clock clock;
  TranscriptAssembler assembler{clock};
  SubtitleSegments segments{clock};
  const std::vector<path_step> steps = {
      {0, {orig("Good", false), orig(" morning.", false)}},
      {50, {orig("Good", true), orig(" morning.", true), trans("es", "Buenos", false)}, false, 800},
      {60, {}, true, 800},  // "<end>": the segment closes with its translation unfinished
      {100, {trans("es", "Buenos", true), trans("es", " días", false)}, false, 800},
      {200, {trans("es", " días.", true)}, false, 800},
      {300, {orig("Next", false)}},
  };
  const std::vector<TtsCue> cues = run_path(clock, assembler, segments, steps);

  // A line's id is built from its start time, and a cue's id appends the language and the text to
  // it.
  const std::string first = "stt-segment-" + std::to_string(k_t0);
  // "Buenos" turns final at 100 while " días" behind it is still open, and no cue for the half
  // sentence is expected. The single cue holds the whole text, which is complete at 200.
  EXPECT_EQ(cues, (std::vector<TtsCue>{{"Buenos días.", "es", first + ":es:Buenos días."}}));
  const auto& lines = segments.segments();
  ASSERT_EQ(lines.size(), 2u);
  const SubtitleSegment& sentence = lines.at(k_t0);
  EXPECT_EQ(sentence.original_text, "Good morning.");
  EXPECT_EQ(sentence.translations.at("es").text, "Buenos días.");
  EXPECT_TRUE(sentence.translations.at("es").final);
  EXPECT_TRUE(sentence.final);
  // The second line is keyed by the moment the first one closed, 60, although its first word
  // arrives at 300.
  const SubtitleSegment& next = lines.at(k_t0 + 60);
  EXPECT_EQ(next.original_text, "Next");
  EXPECT_TRUE(next.translations.empty());
}

// The provider lists final tokens first, transcription before translation: line 1's late
// translation stands after line 2's first final words, and each line still speaks its own.
TEST(ResultPathTest, ALateTranslationAfterTheNextLinesWordsIsCuedOnItsOwnLine) {
  runtime::manual_clock clock;
  TranscriptAssembler assembler{clock};
  SubtitleSegments segments{clock};
  const std::vector<path_step> steps = {
      {0, {orig("Good morning.", false)}},
      {50, {orig("Good morning.", true)}, true, 800},
      {100, {orig("Next.", true), trans("es", "Buenos días.", true)}, false, 900},
      {200, {trans("es", "Siguiente.", true)}, false, 900},
      {300, {}, true, 900},
  };
  const std::vector<TtsCue> cues = run_path(clock, assembler, segments, steps);

  const std::string first = "stt-segment-" + std::to_string(k_t0);
  const std::string second = "stt-segment-" + std::to_string(k_t0 + 50);
  // Cues come in arrival order, and their ids tell the lines apart: the frame at 100 feeds both
  // lines, its translation going to the line from k_t0 and its word to the one that began when the
  // endpoint at 50 closed the first.
  EXPECT_EQ(cues, (std::vector<TtsCue>{{"Buenos días.", "es", first + ":es:Buenos días."},
                                       {"Siguiente.", "es", second + ":es:Siguiente."}}));
  const auto& lines = segments.segments();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.at(k_t0).translations.at("es").text, "Buenos días.");
  EXPECT_EQ(lines.at(k_t0 + 50).original_text, "Next.");
  EXPECT_EQ(lines.at(k_t0 + 50).translations.at("es").text, "Siguiente.");
}

}  // namespace
}  // namespace quillora::stt
