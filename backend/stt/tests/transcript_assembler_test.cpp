/*
 * Plays timed results into a TranscriptAssembler on a manual clock and compares the full list of
 * published items with the expected one. Final tokens add to a line's text for good, non-final
 * tokens form a tail that the next result replaces, and closing a segment publishes the line as
 * final and opens the next. Translations follow the same rule per language, but can arrive after
 * their line has closed, and many cases settle which line they then belong to. The fixture asks
 * for the finalize request after each result and before any close, an order the tests rely on
 * because closing clears the request.
 */
#include "backend/stt/transcript_assembler.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/soniox_protocol.hpp"
#include "backend/stt/tests/soniox_tokens.hpp"
#include "backend/stt/tests/stt_event_printers.hpp"

namespace quillora::stt {
namespace {

using items = std::vector<SttResultPayload>;

using namespace testing_support;

// The total position is set equal to the final one, as if no audio were pending. The default 0
// keeps a result clear of the rule that drops repeated audio, which applies from position 1
// upwards.
SonioxResult result(std::vector<SonioxToken> tokens, std::uint64_t final_audio_proc_ms = 0) {
  SonioxResult r;
  r.tokens = std::move(tokens);
  r.final_audio_proc_ms = final_audio_proc_ms;
  r.total_audio_proc_ms = final_audio_proc_ms;
  return r;
}

// A result that ends its segment ("<end>" among its tokens).
SonioxResult ending(std::vector<SonioxToken> tokens, std::uint64_t final_audio_proc_ms = 0) {
  // The end is marked by the flag alone; no "<end>" token is put among the tokens. The tests that
  // use provider frames cover the way from the token to the flag.
  SonioxResult r = result(std::move(tokens), final_audio_proc_ms);
  r.endpoint = true;
  return r;
}

// Expected items; times are offsets in ms from k_t0.
SttResultPayload transcript(std::uint64_t seqnum, std::int64_t time, std::int64_t text_ts,
                            std::string text, bool final) {
  // `time` is the start of the line and stays the same for all its items, while `text_ts` is when
  // the result arrived. An item (3, 50, 200) is thus the third published, on the line that opened
  // at 50 ms, from a result at 200 ms. `final` sets both the word's flag and end_of_segment, which
  // are expected to agree.
  SttResultPayload p;
  p.data_type = "transcribe";
  p.time = k_t0 + time;
  p.seqnum = seqnum;
  p.words = {TranscriptWord{std::move(text), final}};
  p.end_of_segment = final;
  p.text_ts = k_t0 + text_ts;
  p.start_text_ts = k_t0 + time;
  return p;
}

// Takes its number from the same sequence as the transcripts, so expected lists count through both
// kinds. For a late translation `time` names the closed line it completes, even when a newer line
// is already open.
SttResultPayload translation(std::uint64_t seqnum, std::int64_t time, std::int64_t text_ts,
                             std::string lang, std::string text, bool final) {
  SttResultPayload p;
  p.data_type = "translate";
  p.time = k_t0 + time;
  p.seqnum = seqnum;
  p.trans = {TranscriptTranslation{final, std::move(lang), {std::move(text)}}};
  p.end_of_segment = final;
  p.text_ts = k_t0 + text_ts;
  p.start_text_ts = k_t0 + time;
  return p;
}

// Times are absolute offsets, not gaps between steps, and must not decrease within a run; equal
// times are allowed and are used to test closes within one millisecond.
struct assembler_step {
  std::int64_t at_ms;  // wall-clock offset from k_t0 at which the result arrives
  SonioxResult result;
};

// Drives the assembler as the receive task does: ingest, take the finalize request, close when
// the result ends its segment.
class TranscriptAssemblerTest : public testing::Test {
 protected:
  // Collects the items of all steps in publishing order, with a result's partial items ahead of
  // the final ones from its close. It can be called again within a test: the clock, the assembler
  // and finalize_requests carry on from the earlier call.
  items run(std::vector<assembler_step> steps) {
    items out;
    for (auto& s : steps) {
      advance_to(s.at_ms);
      auto partial = assembler.ingest(s.result);
      out.insert(out.end(), partial.begin(), partial.end());
      // Taken before close_segment, which clears a pending request; after it, a result that both
      // asks and closes would be recorded as false. One entry is added per step, so the vector's
      // index is the step's index.
      finalize_requests.push_back(assembler.take_finalize_requested());
      // The close comes after ingest so that words sent along with the end marker still belong to
      // the line being closed. Either flag closes: "<end>" and "<fin>" are treated alike here.
      if (s.result.endpoint || s.result.finalized) {
        auto closing = assembler.close_segment();
        out.insert(out.end(), closing.begin(), closing.end());
      }
    }
    return out;
  }

  // The provider's own frames, parsed as the reader parses them.
  items run_frames(const std::vector<std::pair<std::int64_t, std::string>>& frames) {
    // A frame that does not parse fails the test but still adds an empty result, so later steps
    // keep their place and finalize_requests its length. EXPECT is used because ASSERT cannot
    // return from a function with a value.
    std::vector<assembler_step> steps;
    for (const auto& [at, frame] : frames) {
      auto parsed = parse_soniox_message(frame);
      EXPECT_TRUE(parsed) << frame;
      steps.push_back({at, parsed ? *parsed : SonioxResult{}});
    }
    return run(std::move(steps));
  }

  // Turns an absolute time into the step the clock needs, for example 60 from now_ms 40 advances
  // by 20. The assertion stops a negative step before it reaches the clock, but leaves just this
  // function, so the run goes on at the old time.
  void advance_to(std::int64_t at_ms) {
    ASSERT_GE(at_ms, now_ms);
    clock.advance(std::chrono::milliseconds(at_ms - now_ms));
    now_ms = at_ms;
  }

  // Must stay above the assembler: members are built in the order of declaration, and the
  // assembler is built from the clock.
  runtime::manual_clock clock;
  TranscriptAssembler assembler{clock};
  std::vector<bool> finalize_requests;
  // Offset already reached on the clock. It outlives a single run() so that a test can move time,
  // call reset() and then go on with later steps.
  std::int64_t now_ms = 0;
};

// The example sequences of the provider's documentation, frame for frame.

TEST_F(TranscriptAssemblerTest, ProviderEndpointFlow) {
  // The last frame gives two items with the same text: ingest publishes it as a partial, then the
  // close repeats it as final with the next number. "<end>" is a marker and does not show up in
  // the text.
  const auto out = run_frames({
      {0,
       R"({"tokens":[{"text":"What's","is_final":false},{"text":" the","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":600})"},
      {100,
       R"({"tokens":[{"text":"What's","is_final":false},{"text":" the","is_final":false},{"text":" weather","is_final":false},{"text":"?","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":1200})"},
      {200,
       R"({"tokens":[{"text":"What's","is_final":true},{"text":" the","is_final":true},{"text":" weather","is_final":true},{"text":"?","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":1300,"total_audio_proc_ms":1300})"},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "What's the", false),
                     transcript(2, 0, 100, "What's the weather?", false),
                     transcript(3, 0, 200, "What's the weather?", false),
                     transcript(4, 0, 200, "What's the weather?", true),
                 }));
  // The question mark in non-final text asks for a finalize once; the final text does not.
  EXPECT_EQ(finalize_requests, (std::vector<bool>{false, true, false}));
}

// "<fin>" closes the line as "<end>" does, so the "<end>" that follows meets a line without text.
// That second close must publish nothing and use up no number.
TEST_F(TranscriptAssemblerTest, ProviderFinalizeThenLoneEnd) {
  const auto out = run_frames({
      {0,
       R"({"tokens":[{"text":"Turn","is_final":false},{"text":" left.","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":700})"},
      {100,
       R"({"tokens":[{"text":"Turn","is_final":true},{"text":" left.","is_final":true},{"text":"<fin>","is_final":true}],"final_audio_proc_ms":760,"total_audio_proc_ms":760})"},
      {200,
       R"({"tokens":[{"text":"<end>","is_final":true}],"final_audio_proc_ms":760,"total_audio_proc_ms":760})"},
  });
  // The lone "<end>" closes an empty segment: nothing to publish.
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Turn left.", false),
                     transcript(2, 0, 100, "Turn left.", false),
                     transcript(3, 0, 100, "Turn left.", true),
                 }));
  // " left." ends a sentence while still non-final, so the first frame asks. The second frame has
  // the same words as finals, where asking would be pointless, and the third has no words.
  EXPECT_EQ(finalize_requests, (std::vector<bool>{true, false, false}));
}

// The third frame carries no text, so ingest publishes nothing and both items at 200 ms come from
// the close: first the transcript, then its translation, each with the full text gathered so far.
TEST_F(TranscriptAssemblerTest, ProviderTwoWayTranslation) {
  const auto out = run_frames({
      {0,
       R"({"tokens":[{"text":"Hello","is_final":false,"language":"en","translation_status":"original"},{"text":" everyone,","is_final":false,"language":"en","translation_status":"original"}],"final_audio_proc_ms":0,"total_audio_proc_ms":900})"},
      {100,
       R"({"tokens":[{"text":"Hello","is_final":true,"language":"en","translation_status":"original"},{"text":" everyone,","is_final":true,"language":"en","translation_status":"original"},{"text":"Hola","is_final":true,"language":"es","translation_status":"translation","source_language":"en"},{"text":" a todos,","is_final":true,"language":"es","translation_status":"translation","source_language":"en"}],"final_audio_proc_ms":950,"total_audio_proc_ms":950})"},
      {200,
       R"({"tokens":[{"text":"<end>","is_final":true}],"final_audio_proc_ms":1100,"total_audio_proc_ms":1100})"},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Hello everyone,", false),
                     transcript(2, 0, 100, "Hello everyone,", false),
                     translation(3, 0, 100, "es", "Hola a todos,", false),
                     transcript(4, 0, 200, "Hello everyone,", true),
                     translation(5, 0, 200, "es", "Hola a todos,", true),
                 }));
  // "everyone," ends with a comma, which is no sentence end, and the translation's text plays no
  // part in the decision.
  EXPECT_EQ(finalize_requests, (std::vector<bool>{false, false, false}));
}

// The closing frame has neither words nor an "<end>" token; "finished" is enough to publish the
// open text as final. Without that, the last line of a stream would stay partial.
TEST_F(TranscriptAssemblerTest, ProviderEndOfStream) {
  const auto out = run_frames({
      {0,
       R"({"tokens":[{"text":"Bye","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":400})"},
      {100,
       R"({"tokens":[{"text":"Bye","is_final":true},{"text":".","is_final":true}],"final_audio_proc_ms":520,"total_audio_proc_ms":520})"},
      {200, R"({"tokens":[],"final_audio_proc_ms":520,"total_audio_proc_ms":520,"finished":true})"},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Bye", false),
                     transcript(2, 0, 100, "Bye.", false),
                     transcript(3, 0, 200, "Bye.", true),
                 }));
}

// The provider's assembly rule: finals once, the non-final tail re-sent and replaced.

TEST_F(TranscriptAssemblerTest, FinalsMixedWithNonFinalsInOneResult) {
  // At 10 ms " world" joins the final text and " how" replaces the tail " wor", which gives "Hello
  // world how". At 30 ms the final text grows to "Hello world how are" and the tail is " you".
  // Appending tails instead of replacing them would give "Hello wor world how".
  const auto out = run({
      {0, result({orig("Hello", true), orig(" wor", false)})},
      {10, result({orig(" world", true), orig(" how", false)})},
      {20, result({orig(" how are", false)})},
      {30, result({orig(" how", true), orig(" are", true), orig(" you", false)})},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Hello wor", false),
                     transcript(2, 0, 10, "Hello world how", false),
                     transcript(3, 0, 20, "Hello world how are", false),
                     transcript(4, 0, 30, "Hello world how are you", false),
                 }));
}

// Fewer tokens than the result before: the finals already counted are not counted again, and a
// shorter tail replaces a longer one.
TEST_F(TranscriptAssemblerTest, FewerTokensThanTheLastResultNeitherDuplicateNorLose) {
  // At 10 ms the tail " cat sat" is replaced by " cap", so a word can be corrected until it is
  // final. At 30 ms " sat" turns final and the result has no tail, so " down" vanishes until it
  // comes back as the final " down.".
  const auto out = run({
      {0, result({orig("The", false), orig(" cat", false), orig(" sat", false)})},
      {10, result({orig("The", true), orig(" cap", false)})},
      {20, result({orig(" cap", true), orig(" sat", false), orig(" down", false)})},
      {30, result({orig(" sat", true)})},
      {40, ending({orig(" down.", true)})},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "The cat sat", false),
                     transcript(2, 0, 10, "The cap", false),
                     transcript(3, 0, 20, "The cap sat down", false),
                     transcript(4, 0, 30, "The cap sat", false),
                     transcript(5, 0, 40, "The cap sat down.", false),
                     transcript(6, 0, 40, "The cap sat down.", true),
                 }));
}

// Within one result the transcript comes first and the translations follow in alphabetical order
// of language, not in token order: at 0 ms ko is sent before es but published after it.
TEST_F(TranscriptAssemblerTest, TranslationsAssembleByTheSameRulePerLanguage) {
  // With neither a language nor a source language, the text is gathered under "unknown" instead of
  // being lost.
  SonioxToken no_language = trans("", "??", false);
  no_language.language.reset();
  no_language.source_language.reset();
  // Without a language of its own, the token falls back to its source language, so its text is
  // published under "de".
  SonioxToken source_only = trans("", "Hallo", true);
  source_only.language.reset();
  source_only.source_language = "de";

  const auto out = run({
      {0, result({orig("Hi", true), trans("ko", "안", false), trans("es", "Ho", false)})},
      {10, result({trans("es", "Hola", true), trans("es", " a", false)})},
      {20, result({trans("ko", "안녕", true), no_language, source_only})},
      {30, ending({})},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Hi", false),
                     translation(2, 0, 0, "es", "Ho", false),
                     translation(3, 0, 0, "ko", "안", false),
                     // A result with only translations repeats the transcript; only the
                     // languages it touched follow.
                     transcript(4, 0, 10, "Hi", false),
                     translation(5, 0, 10, "es", "Hola a", false),
                     transcript(6, 0, 20, "Hi", false),
                     translation(7, 0, 20, "de", "Hallo", false),
                     translation(8, 0, 20, "ko", "안녕", false),
                     translation(9, 0, 20, "unknown", "??", false),
                     // Closed with open tails in es and unknown: only de and ko are final yet.
                     transcript(10, 0, 30, "Hi", true),
                     translation(11, 0, 30, "de", "Hallo", true),
                     translation(12, 0, 30, "ko", "안녕", true),
                 }));
}

// Part of a segment's translation after its end marker, final and non-final.

TEST_F(TranscriptAssemblerTest, LateFinalTranslationIsTheClosedSegmentsFinalItem) {
  // The late translation has position 900, the same as the close, yet it is not taken for repeated
  // audio because it carries a translation. It is published as final at once, with the start time
  // 0 of the closed line, since that line's close has already gone out.
  const auto out = run({
      {0, result({orig("Good morning.", false)})},
      {50, ending({orig("Good morning.", true)}, 900)},
      // The translation comes after the end marker, with an audio position inside the closed
      // segment.
      {100, result({trans("es", "Buenos días.", true)}, 900)},
      {200, result({orig("Next", false)})},
      {300, result({orig("Next", false), orig(" one", false), trans("es", "Sig", false)})},
  });
  const std::int64_t next = 50;  // the second segment opened at the close
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Good morning.", false),
                     transcript(2, 0, 50, "Good morning.", false),
                     transcript(3, 0, 50, "Good morning.", true),
                     translation(4, 0, 100, "es", "Buenos días.", true),
                     // Original text opened the next line; translations go there now.
                     transcript(5, next, 200, "Next", false),
                     transcript(6, next, 300, "Next one", false),
                     translation(7, next, 300, "es", "Sig", false),
                 }));
}

// The tail rule also holds on a closed line: " días" replaces " dí" after the committed "Buenos",
// and the final " días." then completes the line. While the tail is open the item stays partial,
// so a reader of the items does not take half a translation for the finished one.
TEST_F(TranscriptAssemblerTest, LateNonFinalTranslationIsPartialUntilItsTailIsFinal) {
  const auto out = run({
      {0, result({orig("Good morning.", true), trans("es", "Buenos", true),
                  trans("es", " dí", false)})},
      {50, ending({})},
      {100, result({trans("es", " días", false)})},
      {200, result({trans("es", " días.", true)})},
      {300, result({trans("fr", "Bonjour", false)})},
      {400, result({orig("Next", false)})},
  });
  const std::int64_t next = 50;  // the second segment opened at the close
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Good morning.", false),
                     translation(2, 0, 0, "es", "Buenos dí", false),
                     // The close: es still has an open tail, so it is not final yet.
                     transcript(3, 0, 50, "Good morning.", true),
                     translation(4, 0, 100, "es", "Buenos días", false),
                     translation(5, 0, 200, "es", "Buenos días.", true),
                     translation(6, 0, 300, "fr", "Bonjour", false),
                     // fr never turned final and has no committed text: nothing to seal.
                     transcript(7, next, 400, "Next", false),
                 }));
}

// Two lines are fed at once here. At 20 ms es "Dos" stands after "Two" and goes to the new line,
// while at 30 ms the final "." completes es on the old one, giving "Uno.". At 40 ms de is sealed
// as "Eins": its "." was never final and is left out. So is the new line's "Dos", which was still
// a tail.
TEST_F(TranscriptAssemblerTest, AnOpenTailKeepsItsLineUntilItIsFinalOrTheNextLineCloses) {
  const auto out = run({
      {0, result({orig("One.", true), trans("es", "Uno", true), trans("es", ".", false),
                  trans("de", "Ei", false)})},
      {10, ending({})},
      // de still has a tail on the closed line: its tokens go there, the non-final ones only
      // while they stand before the next line's first words.
      {20, result({trans("de", "Eins", true), trans("de", ".", false), orig("Two", false),
                   trans("es", "Dos", false)})},
      // Final es text after the next line's final words still completes the closed line.
      {30, result({orig("Two", true), trans("es", ".", true)})},
      // The next line closes: the closed line's de is sealed with its committed text.
      {40, ending({})},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "One.", false),
                     translation(2, 0, 0, "de", "Ei", false),
                     translation(3, 0, 0, "es", "Uno.", false),
                     transcript(4, 0, 10, "One.", true),
                     translation(5, 0, 20, "de", "Eins.", false),
                     transcript(6, 10, 20, "Two", false),
                     translation(7, 10, 20, "es", "Dos", false),
                     translation(8, 0, 30, "es", "Uno.", true),
                     transcript(9, 10, 30, "Two", false),
                     translation(10, 0, 40, "de", "Eins", true),
                     transcript(11, 10, 40, "Two", true),
                 }));
}

// An original token as the provider marks it in two-way translation: the spoken language and
// whether it will be translated ("original") or not ("none").
SonioxToken spoken(std::string lang, std::string text, bool final,
                   std::string status = "original") {
  SonioxToken t = orig(std::move(text), final);
  t.language = std::move(lang);
  t.translation_status = std::move(status);
  return t;
}

// A translation into `lang` of speech in `source`.
SonioxToken translated(std::string lang, std::string source, std::string text, bool final) {
  // The source language tells lines in different languages apart: a translation from es cannot
  // belong to a closed line that was spoken in en.
  SonioxToken t = trans(std::move(lang), std::move(text), final);
  t.source_language = std::move(source);
  return t;
}

// One scenario with its full expected output. The expected items include the order between lines,
// so a translation that lands on the right line but is published too late also fails.
struct segment_case {
  const char* name;
  std::vector<assembler_step> steps;
  items expected;
};

// Which line a final translation lands on, whatever its place in the result. Line 1 closes at
// 50 ms; line 2's items carry that time.
TEST(TranscriptAssemblerSegments, AFinalTranslationLandsOnTheLineItTranslates) {
  const std::vector<segment_case> cases{
      {"line 1's late translation beside line 2's first final words",
       {{0, result({spoken("en", "Good morning.", false)})},
        {50, ending({spoken("en", "Good morning.", true)}, 900)},
        {100, result({spoken("en", "Next", false)})},
        {200, result({spoken("en", "Next.", true), translated("es", "en", "Buenos días.", true)})}},
       {transcript(1, 0, 0, "Good morning.", false), transcript(2, 0, 50, "Good morning.", false),
        transcript(3, 0, 50, "Good morning.", true), transcript(4, 50, 100, "Next", false),
        translation(5, 0, 200, "es", "Buenos días.", true),
        transcript(6, 50, 200, "Next.", false)}},
      {"then line 2's own final translation in the next result",
       {{0, result({spoken("en", "Good morning.", false)})},
        {50, ending({spoken("en", "Good morning.", true)}, 900)},
        {200, result({spoken("en", "Next.", true), translated("es", "en", "Buenos días.", true)})},
        {300, result({translated("es", "en", "Siguiente.", true)})}},
       {transcript(1, 0, 0, "Good morning.", false), transcript(2, 0, 50, "Good morning.", false),
        transcript(3, 0, 50, "Good morning.", true),
        translation(4, 0, 200, "es", "Buenos días.", true), transcript(5, 50, 200, "Next.", false),
        transcript(6, 50, 300, "Next.", false),
        translation(7, 50, 300, "es", "Siguiente.", false)}},
      {"line 1's late translation beside line 2's own final translation of other speech",
       {{0, result({spoken("en", "Good morning.", false)})},
        {50, ending({spoken("en", "Good morning.", true)}, 900)},
        {100,
         result({spoken("es", "Siguiente.", true), translated("es", "en", "Buenos días.", true),
                 translated("en", "es", "Next.", true)})}},
       {transcript(1, 0, 0, "Good morning.", false), transcript(2, 0, 50, "Good morning.", false),
        transcript(3, 0, 50, "Good morning.", true),
        translation(4, 0, 100, "es", "Buenos días.", true),
        transcript(5, 50, 100, "Siguiente.", false),
        translation(6, 50, 100, "en", "Next.", false)}},
      {"line 1 is never translated",
       {{0, result({spoken("fr", "Bonjour.", false, "none")})},
        {50, ending({spoken("fr", "Bonjour.", true, "none")}, 900)},
        {100, result({spoken("en", "Next.", true), translated("es", "en", "Siguiente.", true)})}},
       {transcript(1, 0, 0, "Bonjour.", false), transcript(2, 0, 50, "Bonjour.", false),
        transcript(3, 0, 50, "Bonjour.", true), transcript(4, 50, 100, "Next.", false),
        translation(5, 50, 100, "es", "Siguiente.", false)}},
      {"line 1's translation never comes before line 2's words are final",
       {{0, result({spoken("en", "Okay.", false)})},
        {50, ending({spoken("en", "Okay.", true)}, 900)},
        {100, result({spoken("en", "Next.", true)})},
        {200, result({translated("es", "en", "Siguiente.", true)})}},
       {transcript(1, 0, 0, "Okay.", false), transcript(2, 0, 50, "Okay.", false),
        transcript(3, 0, 50, "Okay.", true), transcript(4, 50, 100, "Next.", false),
        transcript(5, 50, 200, "Next.", false),
        translation(6, 50, 200, "es", "Siguiente.", false)}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and assembler for each case, so numbers start at 1 and the first line at 0; a
    // closed line left over from the case before would attract translations.
    runtime::manual_clock clock;
    TranscriptAssembler assembler{clock};
    items out;
    std::int64_t now = 0;
    for (const auto& s : c.steps) {
      clock.advance(std::chrono::milliseconds(s.at_ms - now));
      now = s.at_ms;
      // The same order as in the fixture's run(), without the finalize request. The close checks
      // the endpoint flag alone, which is enough because no case here uses a finalized result.
      auto partial = assembler.ingest(s.result);
      out.insert(out.end(), partial.begin(), partial.end());
      if (s.result.endpoint) {
        auto closing = assembler.close_segment();
        out.insert(out.end(), closing.begin(), closing.end());
      }
    }
    EXPECT_EQ(out, c.expected);
  }
}

// The close at 100 ms meets an empty line. If it replaced the remembered closed line, the
// translation at 200 ms would have no line to complete; instead it is published as final with
// "Turn left."'s start time, 0.
TEST_F(TranscriptAssemblerTest, EmptyCloseKeepsTheLateTranslationTarget) {
  SonioxResult fin = result({orig("Turn left.", true)}, 760);
  fin.finalized = true;
  const auto out = run({
      {0, std::move(fin)},
      {100, ending({}, 760)},
      {200, result({trans("es", "Gira a la izquierda.", true)}, 760)},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Turn left.", false),
                     transcript(2, 0, 0, "Turn left.", true),
                     translation(3, 0, 200, "es", "Gira a la izquierda.", true),
                 }));
}

// The line has no original text, so its final translation is all it waits for and the close
// settles it. " otra" then starts a fresh text on the line opened at 10 ms instead of growing into
// "Hola otra".
TEST_F(TranscriptAssemblerTest, TranslationWithoutAnyClosedSegmentStaysInTheOpenOne) {
  const auto out = run({
      {0, result({trans("es", "Hola", true)})},
      {10, ending({})},
      {20, result({trans("es", " otra", true)})},
  });
  EXPECT_EQ(out, (items{
                     translation(1, 0, 0, "es", "Hola", false),
                     translation(2, 0, 10, "es", "Hola", true),
                     // The translation-only line closed with its translation final: later
                     // translation is the open line's.
                     translation(3, 10, 20, "es", " otra", false),
                 }));
}

// Results that repeat audio a closed segment already covered.
TEST_F(TranscriptAssemblerTest, DropsRepeatedAllFinalResultsButNeverTranslations) {
  // Dropped results use up no number: the translation at 30 ms is item 3, straight after the
  // close. At 60 ms " past" replaces the tail " more" next to the final "Zero", hence "Zero past"
  // and not "Zero more past".
  const auto out = run({
      {5, ending({orig("One.", true)}, 1000)},
      {10, result({orig("One.", true)}, 1000)},         // dropped: all final, 1 <= 1000 <= 1000
      {20, result({orig("Old", true)}, 1)},             // dropped
      {30, result({trans("es", "Uno.", true)}, 1000)},  // kept: carries a translation
      {40, result({orig("Zero", true)}, 0)},            // kept: position 0 is never dropped
      {50, result({orig(" more", false)}, 900)},        // kept: not all final
      {60, result({orig(" past", true)}, 1001)},        // kept: beyond the close
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 5, "One.", false),
                     transcript(2, 0, 5, "One.", true),
                     translation(3, 0, 30, "es", "Uno.", true),
                     transcript(4, 5, 40, "Zero", false),
                     transcript(5, 5, 50, "Zero more", false),
                     transcript(6, 5, 60, "Zero past", false),
                 }));
}

// An empty result leaves the tail in place and publishes nothing, though its audio position moves
// on to 500. "b" then replaces "a" because "a" was never final.
TEST_F(TranscriptAssemblerTest, ResultWithoutTokensChangesNothing) {
  const auto out = run({
      {0, result({orig("a", false)})},
      {10, result({}, 500)},
      {20, result({orig("b", false)})},
  });
  EXPECT_EQ(out, (items{transcript(1, 0, 0, "a", false), transcript(2, 0, 20, "b", false)}));
}

// The close promotes the original text's open tail: "Hi" was never sent as final and is still
// published as final. Translation tails are treated differently, since they may yet be completed
// after the close; "Salut" is final here because its token was.
TEST_F(TranscriptAssemblerTest, LoneEndClosesTheOpenTextAsFinalItems) {
  const auto out = run({
      {0, result({orig("Hi", false), trans("fr", "Salut", true)})},
      {10, ending({})},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 0, "Hi", false),
                     translation(2, 0, 0, "fr", "Salut", false),
                     transcript(3, 0, 10, "Hi", true),
                     translation(4, 0, 10, "fr", "Salut", true),
                 }));
}

TEST_F(TranscriptAssemblerTest, ResetStartsCountingAndTimingAfresh) {
  (void)run({{0, ending({orig("Before", true)}, 700)}, {5, result({orig("open", false)})}});
  // Puts the reset at a moment of its own, so the test can tell it apart from both the old line's
  // start and the first new result. The new line starts at 1000, the time of the reset, not at
  // 1100.
  advance_to(1000);
  assembler.reset();
  const auto out = run({
      {1100, result({orig("Hel", false)})},
      {1200, result({orig("Hello", false)})},
      {1300, ending({})},
      // The audio positions were reset too: nothing is dropped as covered.
      {1400, result({orig("again", true)}, 700)},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 1000, 1100, "Hel", false),
                     transcript(2, 1000, 1200, "Hello", false),
                     transcript(3, 1000, 1300, "Hello", true),
                     transcript(4, 1300, 1400, "again", false),
                 }));
}

// Before the reset "Antes" would have completed the closed line as a final item. Afterwards it is
// a partial item of the open line, numbered 1; the start is 0 because the clock had not moved when
// reset() ran.
TEST_F(TranscriptAssemblerTest, ResetForgetsTheLateTranslationTarget) {
  (void)run({{0, ending({orig("Before", true)})}});
  assembler.reset();
  const auto out = run({{10, result({trans("es", "Antes", true)})}});
  EXPECT_EQ(out, (items{translation(1, 0, 10, "es", "Antes", false)}));
}

// A line starts when the one before it closed, not when its first words arrive: "Two" arrives at
// 250 ms but its items carry 100. The numbers run on from 1 to 5 across the closes.
TEST_F(TranscriptAssemblerTest, NextSegmentHasTheCloseTimeAndSeqnumKeepsCounting) {
  const auto out = run({
      {100, ending({orig("One", true)})},
      {250, result({orig("Two", false)})},
      {400, ending({})},
      {500, result({orig("Three", false)})},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 100, "One", false),
                     transcript(2, 0, 100, "One", true),
                     transcript(3, 100, 250, "Two", false),
                     transcript(4, 100, 400, "Two", true),
                     transcript(5, 400, 500, "Three", false),
                 }));
}

// The segment's start names its line: segments closed within one millisecond still start one
// after the other, each on a line of its own.
TEST_F(TranscriptAssemblerTest, EachSegmentStartsAfterTheOneBeforeEvenInTheSameMillisecond) {
  // The second close also falls at 100 ms, which is already the start of the line it closes, so
  // the next start is pushed on to 101. The arrival time is left alone, which is why the last item
  // starts at 101 but has text from 100.
  const auto out = run({
      {100, ending({orig("One", true)})},
      {100, ending({orig("Two", true)})},
      {100, result({orig("Three", false)})},
  });
  EXPECT_EQ(out, (items{
                     transcript(1, 0, 100, "One", false),
                     transcript(2, 0, 100, "One", true),
                     transcript(3, 100, 100, "Two", false),
                     transcript(4, 100, 100, "Two", true),
                     transcript(5, 101, 100, "Three", false),
                 }));
}

// When a finalize is asked for: a sentence end in non-final text, once per running text.
TEST(TranscriptAssemblerFinalize, AsksOncePerSentenceEndInNonFinalText) {
  // The running text, finals and tail together, has to end with a sentence mark once trailing
  // white space is ignored, and the result must bring non-final original text. "Stop." with a
  // blank tail asks; "Hi." followed by " the" does not, because the text now ends in a word. Text
  // that has not changed does not ask again, but text that has grown to a new mark does: "One."
  // asks, "One. Two" does not, "One. Two." does.
  struct finalize_case {
    const char* name;
    std::vector<SonioxResult> results;
    std::vector<bool> requested;
  };
  const finalize_case cases[] = {
      {"full stop then spaces",
       {result({orig("Stop.", true), orig("  \u3000", false)}), result({orig("  \u3000", false)})},
       {true, false}},
      {"a result without original tokens",
       {result({orig("Go!", false)}), result({trans("es", "\u00a1Ve!", false)})},
       {true, false}},
      {"a final sentence before a non-final word",
       {result({orig("Hi.", true), orig(" the", false)})},
       {false}},
      {"unchanged in the next result",
       {result({orig("Wait?", false)}), result({orig("Wait?", false)})},
       {true, false}},
      {"question mark in final tokens only", {result({orig("Why?", true)})}, {false}},
      {"a comma is no sentence end", {result({orig("Well,", false)})}, {false}},
      {"ideographic and fullwidth marks",
       {result({orig("\u597d\u3002", false)}), result({orig("\u597d\u3002\uff01", false)}),
        result({orig("\u597d\u3002\uff01\uff1f", false)})},
       {true, true, true}},
      {"white space only", {result({orig(" \u00a0", false)})}, {false}},
      {"grows past a sentence end",
       {result({orig("One.", false)}), result({orig("One. Two", false)}),
        result({orig("One. Two.", false)})},
       {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::manual_clock clock;
    TranscriptAssembler assembler{clock};
    std::vector<bool> requested;
    for (const auto& r : c.results) {
      (void)assembler.ingest(r);
      // Taken after every result, since taking also clears the request; reading just once at the
      // end could not show which result had asked.
      requested.push_back(assembler.take_finalize_requested());
    }
    EXPECT_EQ(requested, c.requested);
  }
}

TEST(TranscriptAssemblerFinalize, CloseClearsTheRequestAndTheRememberedText) {
  runtime::manual_clock clock;
  TranscriptAssembler assembler{clock};
  (void)assembler.ingest(result({orig("Again.", false)}));
  (void)assembler.close_segment();
  // "Again." had set a request. The close has already ended that line, so the request is withdrawn
  // rather than left to act on the next one.
  EXPECT_FALSE(assembler.take_finalize_requested());
  // The same text in the next segment is a new sentence.
  (void)assembler.ingest(result({orig("Again.", false)}));
  // If the close had kept the remembered text, the repeated "Again." would count as unchanged and
  // this would be false. The second call checks that taking a request clears it.
  EXPECT_TRUE(assembler.take_finalize_requested());
  EXPECT_FALSE(assembler.take_finalize_requested());
}

// Calling a builder has an effect: each call takes the next number, 1 and then 2, whether or not
// the payload is published. Both items carry the open line's start, 0, and the clock's present
// time, 42.
TEST(TranscriptAssemblerPayload, BuildersStampTheOpenSegment) {
  runtime::manual_clock clock;
  TranscriptAssembler assembler{clock};
  clock.advance(std::chrono::milliseconds(42));
  EXPECT_EQ(assembler.transcript_payload("t", true), transcript(1, 0, 42, "t", true));
  EXPECT_EQ(assembler.translation_payload("ja", "x", false),
            translation(2, 0, 42, "ja", "x", false));
}

}  // namespace
}  // namespace quillora::stt
