// The speech-to-text, text-to-speech and audio-error bridges: the exact events each item yields on
// the headless shell, and the session stops and audio-window reloads they decide on.

#include "backend/app_shell/event_bridges.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_shell/tests/event_bridges_fixture.hpp"
#include "backend/page_protocol/page_events.hpp"
#include "backend/session/session_errors.hpp"
#include "backend/stt/stt_event_json.hpp"

namespace quillora::app_shell {
namespace {

using testing_support::app_error_line;
using testing_support::emit_line;
using testing_support::EventBridgeFixture;
using testing_support::failed_form;
using testing_support::runtime_op;
using testing_support::session_line;
using testing_support::SessionPhase;
using testing_support::SessionSnapshot;
using tts::TtsOutputRoute;

// The code is part of the message, so errors with different codes give different page lines. Tests
// call this once to send an error and again to build the line they expect.
error::AppError capture_error(std::string code) {
  return error::AppError::create(code, "audio", "The capture failed: " + code, true);
}

std::string stt_connection_line(stt::SttConnectionState state) {
  return emit_line(events::k_controls_label, events::k_stt_connection_event, stt::to_json(state));
}

// All updates are alike except for the cue, so a difference in what reaches speech can come only
// from the cue. Without one, the line is shown but not spoken.
stt::SubtitleUpdate subtitle(std::optional<stt::TtsCue> cue) {
  stt::SubtitleUpdate update;
  update.id = "line-1";
  update.original_text = "hello";
  update.translated_text = "hallo";
  update.source_lang = "en";
  update.target_lang = "de";
  update.is_final = true;
  update.tts = std::move(cue);
  return update;
}

// ---- speech-to-text ----------------------------------------------------------------------------

class SttBridgeTest : public EventBridgeFixture {
 protected:
  // The test keeps the sending end and the bridge task owns the receiving end. The channel exists
  // before the task is spawned, so a test may send as soon as SetUp returns.
  void SetUp() override {
    auto [tx, rx] = runtime::broadcast<stt::SttEvent>::create(128);
    m_events = std::move(tx);
    keep(runtime::spawn(state->executor, stt_event_bridge_task(app, std::move(rx))));
  }
  void send(stt::SttEvent event) { m_events.send(std::move(event)); }

 private:
  runtime::broadcast<stt::SttEvent>::sender m_events;
};

struct failed_connection_case {
  SessionPhase phase;
  bool stops;
};

class SttFailedConnectionTest : public SttBridgeTest,
                                public ::testing::WithParamInterface<failed_connection_case> {};

// A failed connection is always shown to the page, but it ends the session only in the running
// phase. Audio errors follow a wider rule and also end a session that is still starting.
TEST_P(SttFailedConnectionTest, StopsOnlyARunningSession) {
  const auto param = GetParam();
  enter_phase(param.phase);
  // The snapshot has to be taken before the send, because the failed line expected below is built
  // from the session as it was then.
  const SessionSnapshot before = state->session->snapshot();

  send({stt::SttEvent::Connection{stt::SttConnectionState::failed}});
  // A later item shows that the failed one was handled to its end.
  send({stt::SttEvent::Connection{stt::SttConnectionState::disconnected}});

  std::vector<std::string> expected{stt_connection_line(stt::SttConnectionState::failed)};
  // A stop shows as two session lines, first the old session marked failed and then the empty idle
  // record. Both must come before the line of the next connection item, which proves that the
  // bridge finishes the stop before it takes another item.
  if (param.stops) {
    expected.push_back(session_line(failed_form(before)));
    expected.push_back(session_line(SessionSnapshot{}));
  }
  expected.push_back(stt_connection_line(stt::SttConnectionState::disconnected));
  // The whole list is compared, so an unexpected session line in the cases without a stop would
  // push the last item out of place.
  EXPECT_EQ(wait_sent(expected.size()), expected);
  EXPECT_EQ(state->session->snapshot().phase, param.stops ? SessionPhase::idle : param.phase);
}

INSTANTIATE_TEST_SUITE_P(Phases, SttFailedConnectionTest,
                         ::testing::Values(failed_connection_case{SessionPhase::running, true},
                                           failed_connection_case{SessionPhase::starting, false},
                                           failed_connection_case{SessionPhase::stopping, false},
                                           failed_connection_case{SessionPhase::idle, false},
                                           failed_connection_case{SessionPhase::error, false}));

TEST_F(SttBridgeTest, AnErrorItemIsReportedAndTheSessionRunsOn) {
  enter_phase(SessionPhase::running);
  const auto error =
      error::AppError::create("stt_provider_error", "stt", "The provider failed.", true);
  send({stt::SttEvent::Error{error}});
  stt::SttResultPayload result;
  result.data_type = "transcribe";
  // The result item comes second so that its line marks the end of the error's handling. A session
  // line caused by the error would stand between the two expected lines.
  send({stt::SttEvent::Result{result}});

  EXPECT_EQ(
      wait_sent(2),
      (std::vector<std::string>{
          app_error_line(error),
          emit_line(events::k_controls_label, events::k_stt_result_event, stt::to_json(result)),
      }));
  EXPECT_EQ(state->session->snapshot().phase, SessionPhase::running);
  // The page lines alone would not show a stop that ran silently, so the runtime's calls are
  // checked as well.
  EXPECT_TRUE(calls_after_start().empty());
}

TEST_F(SttBridgeTest, SubtitleLinesGoToTheOverlayAndTheirCuesToSpeechWithTheLanguagesRoute) {
  // Only German has a route. The German cue must therefore arrive with earphone, and the French
  // one with the default, speaker.
  state->tts_routes.routes["de"] = TtsOutputRoute::earphone;
  const auto plain = subtitle(std::nullopt);
  const auto german = subtitle(stt::TtsCue{"hallo", "de", "line-1:de:hallo"});
  const auto french = subtitle(stt::TtsCue{"salut", "fr", "line-1:fr:salut"});
  send({stt::SttEvent::Subtitle{plain}});
  send({stt::SttEvent::Subtitle{german}});
  send({stt::SttEvent::Subtitle{french}});

  EXPECT_EQ(
      wait_sent(3),
      (std::vector<std::string>{
          emit_line(events::k_overlay_label, events::k_subtitle_update_event, stt::to_json(plain)),
          emit_line(events::k_overlay_label, events::k_subtitle_update_event, stt::to_json(german)),
          emit_line(events::k_overlay_label, events::k_subtitle_update_event, stt::to_json(french)),
      }));
  // The cues are recorded by the fake speech service and not in the shell's log, so having three
  // overlay lines does not prove that both cues have arrived. The exact comparison that follows
  // also shows that the plain subtitle gave no cue.
  ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                            [&] { return tts->cues().size() >= 2; }));
  using cue = quillora::testing::fake_tts::cue;
  EXPECT_EQ(tts->cues(), (std::vector<cue>{
                             {"hallo", "de", "line-1:de:hallo", TtsOutputRoute::earphone},
                             // No entry for the language: the speaker.
                             {"salut", "fr", "line-1:fr:salut", TtsOutputRoute::speaker},
                         }));
}

TEST_F(SttBridgeTest, ASendThatFailsIsDroppedAndTheBridgeGoesOn) {
  shell->refuse_events("the loop has ended");
  send({stt::SttEvent::Connection{stt::SttConnectionState::connecting}});
  // The refused send is counted too, so this wait shows that the first item has been tried.
  // Lifting the refusal earlier could let that item through and the test would prove nothing.
  ASSERT_EQ(wait_sent(1).size(), 1u);
  shell->refuse_events(std::nullopt);
  send({stt::SttEvent::Connection{stt::SttConnectionState::connected}});
  // Only the last entry matters here; the one before it is the refused attempt.
  EXPECT_EQ(wait_sent(2).back(), stt_connection_line(stt::SttConnectionState::connected));
}

// Through the text-to-speech manager that start-up builds: a cue it refuses (speech is off) is not
// spoken, yet its state reaches the controls window with the route table filled in.
TEST_F(EventBridgeFixture, ARefusedCueStillYieldsTheSpeechState) {
  // The runtime's real manager replaces the fixture's fake before either bridge starts, so that
  // the cue reaches the manager that does the refusing.
  state->tts = state->runtime->parts().tts;
  state->tts_routes.routes["de"] = TtsOutputRoute::earphone;
  auto [tx, rx] = runtime::broadcast<stt::SttEvent>::create(128);
  keep(runtime::spawn(state->executor, stt_event_bridge_task(app, std::move(rx))));
  // The state travels through a second bridge: the speech-to-text bridge hands over the cue, the
  // manager publishes its state, and this bridge sends it to the page. It must be listening before
  // the subtitle is sent.
  keep(spawn_tts_event_bridge(app));

  const auto line = subtitle(stt::TtsCue{"hallo", "de", "line-1:de:hallo"});
  tx.send({stt::SttEvent::Subtitle{line}});

  // A default status is what the refusal leaves: only the route table, which comes from the state
  // and not from the manager, is added to it.
  tts::TtsStatus refused;
  refused.route_settings = {{"de", TtsOutputRoute::earphone}};
  EXPECT_EQ(
      wait_sent(2),
      (std::vector<std::string>{
          emit_line(events::k_overlay_label, events::k_subtitle_update_event, stt::to_json(line)),
          emit_line(events::k_controls_label, events::k_tts_state_event, to_json(refused)),
      }));
}

// ---- text-to-speech ----------------------------------------------------------------------------

class TtsBridgeTest : public EventBridgeFixture {
 protected:
  // The channel has the capacity the program itself uses for speech events, and the bridge task
  // owns the only receiver made here.
  void SetUp() override {
    auto [tx, rx] = runtime::broadcast<tts::TtsEvent>::create(tts::k_tts_broadcast_capacity);
    m_events = std::move(tx);
    keep(runtime::spawn(state->executor, tts_event_bridge_task(app, std::move(rx))));
  }
  void send(const tts::TtsEvent& event) { m_events.send(event); }

  // The count of failures in a row travels in the event, so the tests choose it freely and the
  // bridge does not have to keep one. The last argument says whether playback was what failed.
  static tts::TtsEvent failure(std::uint64_t in_a_row, bool playback = true) {
    return {tts::TtsEvent::Error{playback_error(), in_a_row, playback}};
  }
  static error::AppError playback_error() {
    return error::AppError::create("tts_playback_failed", "tts", "Playback failed.", true);
  }

 private:
  runtime::broadcast<tts::TtsEvent>::sender m_events;
};

TEST_F(TtsBridgeTest, AStateCarriesTheRouteTable) {
  // The status is sent without any routes. The bridge has to add the table from the state, so the
  // expected line is built by setting route_settings only after the send.
  state->tts_routes.routes = {{"fr", TtsOutputRoute::mute}, {"de", TtsOutputRoute::earphone}};
  tts::TtsStatus status;
  status.enabled = true;
  status.queue_length = 2;
  send({tts::TtsEvent::State{status}});

  status.route_settings = state->tts_routes.routes;
  EXPECT_EQ(wait_sent(1),
            (std::vector<std::string>{
                emit_line(events::k_controls_label, events::k_tts_state_event, to_json(status))}));
}

TEST_F(TtsBridgeTest, OnlyTheFirstPlaybackFailureInARowReloadsTheAudioWindow) {
  send(failure(1));
  send(failure(2));
  send(failure(3));
  // A successful playback restarts the count.
  send(failure(1));
  // Not a playback failure: nothing to reload, whatever the count says.
  send(failure(1, false));

  const auto error = app_error_line(playback_error());
  const std::string reload = "reload audio";
  // Five failures give seven lines: each gives an error line, and the first and fourth, which are
  // playback failures with a count of 1, are each followed by a reload. The fifth also has a count
  // of 1 but is no playback failure, so it adds only its error.
  EXPECT_EQ(wait_sent(7),
            (std::vector<std::string>{error, reload, error, error, error, reload, error}));
  // The window's own counter confirms that the two log lines stand for two reloads.
  EXPECT_EQ(shell->window(events::k_audio_label)->reloads, 2);
}

TEST_F(TtsBridgeTest, WithoutAnAudioWindowAFailureReloadsNothing) {
  // With the window gone, the failure must still be reported. The state sent after it acts as a
  // marker: its line follows the error directly, so no reload was tried in between.
  shell->remove_window(events::k_audio_label);
  send(failure(1));
  tts::TtsStatus status;
  send({tts::TtsEvent::State{status}});
  EXPECT_EQ(wait_sent(2),
            (std::vector<std::string>{
                app_error_line(playback_error()),
                emit_line(events::k_controls_label, events::k_tts_state_event, to_json(status))}));
}

TEST_F(TtsBridgeTest, AFailedReloadIsIgnored) {
  // The shell logs a reload even when it fails, so the attempt is visible. Sending the failure
  // twice shows that the bridge survives the first failed reload and tries again, and that the
  // failed reload adds no error line of its own.
  shell->set_failure(events::k_audio_label, quillora::testing::headless_shell::window_op::reload,
                     "the web view is gone");
  send(failure(1));
  send(failure(1));
  EXPECT_EQ(wait_sent(4),
            (std::vector<std::string>{app_error_line(playback_error()), "reload audio",
                                      app_error_line(playback_error()), "reload audio"}));
}

// ---- audio errors ------------------------------------------------------------------------------

class AudioErrorBridgeTest : public EventBridgeFixture {
 protected:
  // The wiring is the same as for the other two bridges, here with the program's capacity for
  // audio errors.
  void SetUp() override {
    auto [tx, rx] = runtime::broadcast<audio::AppError>::create(audio::k_audio_error_capacity);
    m_errors = std::move(tx);
    keep(runtime::spawn(state->executor, error_event_bridge_task(app, std::move(rx))));
  }
  void send(audio::AppError error) { m_errors.send(std::move(error)); }

 private:
  runtime::broadcast<audio::AppError>::sender m_errors;
};

struct audio_error_case {
  SessionPhase phase;
  // True means that one source is left after system audio fails, which is why a running session is
  // then expected to go on.
  bool microphone_runs;
  bool stops;
};

class AudioErrorPhaseTest : public AudioErrorBridgeTest,
                            public ::testing::WithParamInterface<audio_error_case> {};

// A failure that leaves no source running ends a session that is starting or running, and only
// such a session: an idle program shows no session error, and a session that is stopping or
// already failed is not stopped a second time.
TEST_P(AudioErrorPhaseTest, EndsOnlyALiveSessionThatLostEverySource) {
  const auto param = GetParam();
  if (param.microphone_runs)
    run_microphone();
  enter_phase(param.phase);
  // Taken after the phase is entered and before the error is sent, so that the failed line can be
  // built from the session the bridge found.
  const SessionSnapshot before = state->session->snapshot();

  send(capture_error("system_audio_capture_failed"));
  // The fixture holds the start open in this case. Both lines, the error and the failed mark, must
  // be seen before it is released, since a start that ended earlier could let the bridge find a
  // running session and the case would no longer test a start.
  if (param.phase == SessionPhase::starting && param.stops) {
    ASSERT_EQ(wait_sent(2).size(), 2u);  // marked failed; the stop waits behind the start
    release_session();
  }
  send(capture_error("sentinel_after"));  // handled only once the first error is done with

  std::vector<std::string> expected{app_error_line(capture_error("system_audio_capture_failed"))};
  // With a stop, four lines are expected: the error, the failed session, the idle record and the
  // sentinel. Without one, the sentinel's error follows the first error directly, which rules out
  // a session line between them.
  if (param.stops) {
    expected.push_back(session_line(failed_form(before)));
    expected.push_back(session_line(SessionSnapshot{}));
  }
  expected.push_back(app_error_line(capture_error("sentinel_after")));
  EXPECT_EQ(wait_sent(expected.size()), expected);
  // After a stop the whole record must be back to its default, not just the phase. In the other
  // cases the phase must be the one the test began with.
  if (param.stops) {
    EXPECT_EQ(state->session->snapshot(), SessionSnapshot{});
  } else {
    EXPECT_EQ(state->session->snapshot().phase, param.phase);
  }
  // The clean-up order is part of the contract: capture ends first, then speech-to-text, then
  // usage.
  if (param.phase == SessionPhase::running && param.stops) {
    EXPECT_EQ(calls_after_start(),
              (std::vector<std::string>{"stop_capture", "stop_stt", "stop_usage"}));
  }
  // A stop under way (its own first call) or a failed session is not stopped again.
  if (param.phase == SessionPhase::stopping) {
    EXPECT_EQ(calls_after_start(), (std::vector<std::string>{"stop_capture"}));
  } else if (param.phase == SessionPhase::error) {
    EXPECT_TRUE(calls_after_start().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, AudioErrorPhaseTest,
                         ::testing::Values(audio_error_case{SessionPhase::running, false, true},
                                           audio_error_case{SessionPhase::starting, false, true},
                                           audio_error_case{SessionPhase::idle, false, false},
                                           audio_error_case{SessionPhase::stopping, false, false},
                                           audio_error_case{SessionPhase::error, false, false},
                                           // The session goes on with the microphone.
                                           audio_error_case{SessionPhase::running, true, false}));

TEST_F(AudioErrorBridgeTest, AFailedStopIsReportedAndFollowedByTheStateItLeft) {
  enter_phase(SessionPhase::running);
  const SessionSnapshot before = state->session->snapshot();
  const auto stop_error = error::AppError::create("microphone_stop_failed", "audio",
                                                  "The microphone did not stop.", true);
  // The first clean-up step is made to fail, so the test also shows that such a failure does not
  // leave the session stuck in an error phase.
  runtime->fail(runtime_op::stop_capture, stop_error);

  send(capture_error("microphone_capture_failed"));
  const auto lines = wait_sent(4);
  // The stop's own error comes between the failed record and the idle one. The page therefore
  // learns why the stop went wrong before it sees the session end.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       app_error_line(capture_error("microphone_capture_failed")),
                       session_line(failed_form(before)),
                       app_error_line(stop_error),
                       // The clean-up ran to its end: the session is idle again.
                       session_line(SessionSnapshot{}),
                   }));
  EXPECT_EQ(state->session->snapshot().phase, SessionPhase::idle);
}

// A clean-up step that throws is a failed stop like any other: the page hears of it and ends on
// the record the stop left, idle.
TEST_F(AudioErrorBridgeTest, AStopWhoseStepThrowsLeavesThePageOnTheIdleRecord) {
  enter_phase(SessionPhase::running);
  const SessionSnapshot before = state->session->snapshot();
  // The exception comes from the second of the three clean-up steps, so there is one step before
  // it and one after it to check.
  runtime->throw_from(runtime_op::stop_stt);

  send(capture_error("microphone_capture_failed"));
  const auto lines = wait_sent(4);
  // The page gets the general step-failed error in place of the exception, at the same point in
  // the order as an error that a step returns.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       app_error_line(capture_error("microphone_capture_failed")),
                       session_line(failed_form(before)),
                       app_error_line(session::session_step_failed_error()),
                       session_line(SessionSnapshot{}),
                   }));
  EXPECT_EQ(state->session->snapshot(), SessionSnapshot{});
  // stop_usage still runs after stop_stt has thrown. If the exception skipped the remaining steps,
  // usage would go on for a session that the page shows as idle.
  EXPECT_EQ(calls_after_start(),
            (std::vector<std::string>{"stop_capture", "stop_stt", "stop_usage"}));
}

// The look at the phase and the failure mark are one step: a session that a stop has already
// brought back to idle, or that another failure has marked and is stopping, is left as it is,
// with nothing sent and nothing stopped again.
TEST_F(EventBridgeFixture, AFailureFindingNothingLiveLeavesTheSessionAlone) {
  for (const SessionPhase phase : {SessionPhase::idle, SessionPhase::error}) {
    SCOPED_TRACE(session::to_string(phase));
    enter_phase(phase);
    const SessionSnapshot before = state->session->snapshot();
    // The counts are taken after the phase is entered, because getting there may itself send lines
    // and call the runtime.
    const auto sends = sent().size();
    const auto calls = runtime->calls().size();
    // The stop is called directly, with no bridge between, and the test waits for it to return. No
    // sentinel is needed: whatever it did is already in the counts below.
    quillora::testing::run_awaitable(pool.executor(), stop_session_on_error(app));
    EXPECT_EQ(sent().size(), sends);
    EXPECT_EQ(runtime->calls().size(), calls);
    // Comparing the whole snapshot also catches a change that leaves the phase alone, such as a
    // session in error being marked with a new failure.
    EXPECT_EQ(state->session->snapshot(), before);
  }
}

}  // namespace
}  // namespace quillora::app_shell
