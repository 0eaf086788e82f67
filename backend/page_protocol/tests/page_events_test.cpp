/*
 * Runs the emit functions against a recording emitter and compares what it recorded: window label,
 * event name and payload text. The first test walks a table in which each row holds a function
 * that sends and the sends it should leave behind. The second makes the emitter refuse and checks
 * that the error comes back to the caller, or, for the overlay state, that both windows are still
 * tried.
 */
#include "backend/page_protocol/page_events.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/recording_emitter.hpp"

namespace quillora::page_protocol {
namespace {

using sent = testing::recording_emitter::sent_event;

// One row of the table. `expected` is a list because one call may send more than once, and its
// order is part of the check.
struct emission_case {
  const char* name;
  std::function<void(events::event_emitter&)> send;
  std::vector<sent> expected;
};

// Each event goes to its window under its name, with the compact JSON of its payload.
TEST(PageEventsTest, EachEventReachesItsWindowWithItsPayload) {
  // The payloads are spelled out as text and not built with the writers, so a change in a JSON
  // form fails here too. The preferences row uses the layout "bogus", size 99 and zero lines to
  // show that values are passed on without a check.
  const std::vector<emission_case> cases{
      {"connection",
       [](events::event_emitter& e) {
         (void)emit_stt_connection(e, stt::SttConnectionState::connected);
       },
       {{"controls", "stt://connection", R"("connected")"}}},
      {"result",
       [](events::event_emitter& e) {
         // Only the data type is set, so the expected text also fixes what the other members
         // default to: zeros, false, an empty culture, and empty lists written as `[]` instead of
         // being left out.
         stt::SttResultPayload p;
         p.data_type = "translate";
         (void)emit_stt_result(e, p);
       },
       {{"controls", "stt://result",
         R"({"dataType":"translate","uid":0,"time":0,"seqnum":0,"words":[],"trans":[],)"
         R"("endOfSegment":false,"textTs":0,"startTextTs":0,"durationMs":0,"culture":"",)"
         R"("sentenceEndIndex":0})"}}},
      {"subtitle",
       [](events::event_emitter& e) {
         (void)emit_subtitle_update(e, stt::SubtitleUpdate{"s", "o", "t", "en", "ko", 1, false,
                                                           stt::TtsCue{"t", "ko", "s:ko:t"}});
       },
       {{"overlay", "subtitle://update",
         R"({"id":"s","originalText":"o","translatedText":"t","sourceLang":"en",)"
         R"("targetLang":"ko","timestamp":1,"isFinal":false,)"
         R"("tts":{"text":"t","lang":"ko","key":"s:ko:t"}})"}}},
      {"error",
       [](events::event_emitter& e) {
         (void)emit_app_error(e,
                              error::AppError::create("stt_not_ready", "stt",
                                                      "STT connection did not become ready", true));
       },
       {{"controls", "app://error",
         R"({"code":"stt_not_ready","source":"stt","message":"STT connection did not become ready",)"
         R"("recoverable":true,"suggestedAction":null})"}}},
      {"tts state",
       [](events::event_emitter& e) {
         (void)emit_tts_state(e, tts::TtsStatus{true, true, 1, {{"en", TtsOutputRoute::speaker}}});
       },
       {{"controls", "tts://state",
         R"({"enabled":true,"isPlaying":true,"queueLength":1,"routeSettings":{"en":"speaker"}})"}}},
      {"overlay state: overlay first, then controls",
       [](events::event_emitter& e) {
         // The two flags differ so that a mix-up of their keys would show in the text.
         emit_overlay_state(e, OverlayState{true, false});
       },
       {{"overlay", "overlay://state", R"({"clickThrough":true,"statusUiVisible":false})"},
        {"controls", "overlay://state", R"({"clickThrough":true,"statusUiVisible":false})"}}},
      {"preferences",
       [](events::event_emitter& e) {
         (void)emit_subtitle_preferences(e, SubtitlePreferences{"bogus", 99, 0, false});
       },
       {{"overlay", "preferences://subtitle",
         R"({"layout":"bogus","fontSize":99,"visibleLines":0,"reset":false})"}}},
      {"settings",
       [](events::event_emitter& e) { (void)emit_controls_settings(e, true); },
       {{"controls", "controls://settings", "true"}}},
  };
  for (const auto& c : cases) {
    // A new emitter for each row, since the comparison takes in everything the emitter has
    // recorded.
    testing::recording_emitter emitter;
    c.send(emitter);
    EXPECT_EQ(emitter.events(), c.expected) << c.name;
  }
}

// A refused send is reported to the caller; for the overlay state the second window is still tried.
TEST(PageEventsTest, RefusedSendsAreReportedOrDropped) {
  testing::recording_emitter emitter;
  emitter.refuse("window is gone");
  const auto result = emit_controls_settings(emitter, false);
  // The test must stop here if the send succeeded, because the next line reads the error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "window is gone");

  // The emitter is still refusing, yet it records the attempts, which is what makes them
  // countable. Asking by event name leaves out the settings event sent above.
  emit_overlay_state(emitter, OverlayState{});
  const auto sent_events = emitter.events_named("overlay://state");
  ASSERT_EQ(sent_events.size(), 2u);
  EXPECT_EQ(sent_events[0].label, "overlay");
  EXPECT_EQ(sent_events[1].label, "controls");
}

}  // namespace
}  // namespace quillora::page_protocol
