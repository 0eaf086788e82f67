/*
 * Drives session starts through a coordinator whose runtime is a fake that logs each operation,
 * and compares the log, the reply, the record and the emitted state. Table tests build a new fake
 * and coordinator per row and wait for the start to end; the others use the fixture's own pair,
 * where begin_start leaves a start in flight and finish collects its reply. Holding an operation
 * freezes a start in the middle, so the record can be read or the start invalidated there; the
 * hold has to be released before finish can return.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/session/session_errors.hpp"
#include "backend/session/tests/coordinator_fixture.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::session::testing_support {
namespace {

using audio::InputKind;
using stt::SttConnectionState;
using calls_t = std::vector<std::string>;

// The state the page gets after a failed start, written out as text. It shows the default settings
// even though the failing rows ask for Japanese, so a failed start leaves none of its own settings
// behind.
constexpr std::string_view k_idle_json =
    R"({"phase":"idle","langA":"en","langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false,)"
    R"("activeInputs":[],"sttConnection":"disconnected"})";

// One row of the table below. A failing operation and a connection that is not ready are separate
// fields because readiness is reported as a state, while the other operations return an error.
// Rows are filled by position, so the field order matters.
struct start_case {
  const char* name;
  std::optional<runtime_op> failing;  // none: every step succeeds
  bool stt_not_ready = false;         // the first readiness check reports failed
  // Decides the argument of the set_tts_enabled step and whether the undo switches speech off.
  bool tts = false;
  // The whole log of the row's fake, including the operation that failed and the undo after it.
  calls_t calls;
  std::string error_code;  // empty: the start succeeds
};

// Every way a start can end, with text-to-speech off and on: which operations run in which
// order, what is undone, the reply, the record afterwards and the one event.
TEST_F(CoordinatorFixture, StartRunsInOrderAndUndoesOnlyWhatRan) {
  // The steps shared by rows that get as far as capture; rows that end sooner spell out their own
  // list.
  const calls_t ran_to_capture{"require_device_auth", "prepare_usage", "connect_stt",
                               "start_capture"};
  // The head is taken by value, so appending to it leaves the shared prefix unchanged for the next
  // row.
  const auto with = [](calls_t head, const calls_t& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The undo runs backwards from the step that failed: capture, connection, speech, usage. A
  // failed connect is still followed by stop_stt, but a failed capture start is not followed by
  // stop_capture, and a failed prepare undoes nothing. Speech is switched off in the undo only
  // when it was asked for: "capture fails" ends with stop_stt, stop_usage, while its speech twin
  // has set_tts_enabled(false) between the two.
  const std::vector<start_case> cases{
      {"succeeds", std::nullopt, false, false,
       with(ran_to_capture, {"stt_ready", "activate_usage", "set_tts_enabled(false)", "stt_ready"}),
       ""},
      {"succeeds with speech", std::nullopt, false, true,
       with(ran_to_capture, {"stt_ready", "activate_usage", "set_tts_enabled(true)", "stt_ready"}),
       ""},
      {"device auth fails",
       runtime_op::require_device_auth,
       false,
       false,
       {"require_device_auth"},
       "device_auth"},
      {"device auth fails with speech",
       runtime_op::require_device_auth,
       false,
       true,
       {"require_device_auth"},
       "device_auth"},
      {"prepare fails",
       runtime_op::prepare_usage,
       false,
       false,
       {"require_device_auth", "prepare_usage"},
       "prepare"},
      {"prepare fails with speech",
       runtime_op::prepare_usage,
       false,
       true,
       {"require_device_auth", "prepare_usage"},
       "prepare"},
      {"connect fails",
       runtime_op::connect_stt,
       false,
       false,
       {"require_device_auth", "prepare_usage", "connect_stt", "stop_stt", "stop_usage"},
       "connect"},
      {"connect fails with speech",
       runtime_op::connect_stt,
       false,
       true,
       {"require_device_auth", "prepare_usage", "connect_stt", "stop_stt", "set_tts_enabled(false)",
        "stop_usage"},
       "connect"},
      {"capture fails", runtime_op::start_capture, false, false,
       with(ran_to_capture, {"stop_stt", "stop_usage"}), "capture"},
      {"capture fails with speech", runtime_op::start_capture, false, true,
       with(ran_to_capture, {"stop_stt", "set_tts_enabled(false)", "stop_usage"}), "capture"},
      {"not ready", std::nullopt, true, false,
       with(ran_to_capture, {"stt_ready", "stop_capture", "stop_stt", "stop_usage"}),
       "stt_not_ready"},
      {"not ready with speech", std::nullopt, true, true,
       with(ran_to_capture,
            {"stt_ready", "stop_capture", "stop_stt", "set_tts_enabled(false)", "stop_usage"}),
       "stt_not_ready"},
      {"activate fails", runtime_op::activate_usage, false, false,
       with(ran_to_capture,
            {"stt_ready", "activate_usage", "stop_capture", "stop_stt", "stop_usage"}),
       "activate"},
      {"activate fails with speech", runtime_op::activate_usage, false, true,
       with(ran_to_capture, {"stt_ready", "activate_usage", "stop_capture", "stop_stt",
                             "set_tts_enabled(false)", "stop_usage"}),
       "activate"},
      // The undo's own set_tts_enabled(false) fails as well; the reply stays the step's error.
      {"speech switch fails", runtime_op::set_tts_enabled, false, false,
       with(ran_to_capture, {"stt_ready", "activate_usage", "set_tts_enabled(false)",
                             "stop_capture", "stop_stt", "stop_usage"}),
       "speech"},
      {"speech switch fails with speech", runtime_op::set_tts_enabled, false, true,
       with(ran_to_capture, {"stt_ready", "activate_usage", "set_tts_enabled(true)", "stop_capture",
                             "stop_stt", "set_tts_enabled(false)", "stop_usage"}),
       "speech"},
  };
  // Gives each operation a distinct error code, so the reply shows which step's error was kept. A
  // new row that fails an operation missing here makes the lookup with at() throw.
  const std::map<runtime_op, std::string> codes{{runtime_op::require_device_auth, "device_auth"},
                                                {runtime_op::prepare_usage, "prepare"},
                                                {runtime_op::connect_stt, "connect"},
                                                {runtime_op::start_capture, "capture"},
                                                {runtime_op::activate_usage, "activate"},
                                                {runtime_op::set_tts_enabled, "speech"}};

  // Fake, coordinator and emitter are new for each row, so the exact comparisons of calls and
  // events see nothing from the row before. The clock and the pool are shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<fake_session_runtime>();
    auto subject = SessionCoordinator::create(fake, clock, pool.executor());
    quillora::testing::recording_emitter events;
    if (c.failing) {
      fake->fail(*c.failing, hook_error(codes.at(*c.failing)));
      // The undo operations fail too; none of their errors may reach the reply.
      for (auto undo : {runtime_op::stop_capture, runtime_op::stop_stt, runtime_op::stop_usage})
        fake->fail(undo, hook_error("undo"));
    }
    // One answer is enough: the start ends at the first readiness check, so the second is not
    // reached.
    if (c.stt_not_ready)
      fake->set_stt_ready({SttConnectionState::failed});
    SessionSettingsInput input;
    input.tts_enabled = c.tts;
    // A language name with spaces around it, to show that the record holds the cleaned code "ja"
    // and not the text that was sent.
    input.lang_a = " Japanese ";

    const auto reply = quillora::testing::run_awaitable(
        pool.executor(), start_session(*subject, events, input, k_account));

    // The lists must match exactly, so an extra, missing or reordered operation fails the row.
    EXPECT_EQ(fake->calls(), c.calls);
    const SessionSnapshot after = subject->snapshot();
    if (c.error_code.empty()) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, after);
      EXPECT_EQ(after.phase, SessionPhase::running);
      EXPECT_EQ(after.source, k_account);
      // Only the first language and speech come from this input; "ko" and 1500 are the defaults
      // for the fields left alone.
      EXPECT_EQ(after.settings, (stt::SessionSettings{"ja", "ko", 1500, c.tts}));
      EXPECT_EQ(after.active_inputs, std::vector<InputKind>{InputKind::microphone});
      EXPECT_EQ(after.stt_connection, SttConnectionState::connected);
    } else {
      // Has to come before the error is read, since a successful reply holds none. A failure here
      // ends the whole test, not just this row.
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().code, c.error_code);
      EXPECT_EQ(after, SessionSnapshot{});
    }
    const auto sent = events.events();
    // One event for the whole start: neither the intermediate states nor the undo send one of
    // their own. The check also guards the index below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "controls");
    EXPECT_EQ(sent[0].event, "session://state");
    EXPECT_EQ(sent[0].payload_json, to_json(after));
    if (!c.error_code.empty()) {
      // Compared with fixed text as well, because a change in to_json would alter both sides of
      // the check above and go unnoticed.
      EXPECT_EQ(sent[0].payload_json, k_idle_json);
    }
  }
}

// Languages are reduced to their short codes before the connection sees them: "PORTUGUESE" becomes
// "pt" whatever its case, and "zh-Hant-TW" loses its script and region to become "zh". The delay
// of 3000 is accepted as it stands.
TEST_F(CoordinatorFixture, StartHandsTheValidatedSettingsToTheConnection) {
  SessionSettingsInput input{"PORTUGUESE", "zh-Hant-TW", 3000, true};
  auto started = begin_start(input);
  ASSERT_TRUE(finish(started).has_value());
  EXPECT_EQ(runtime->connect_settings(),
            (std::vector<stt::SessionSettings>{{"pt", "zh", 3000, true}}));
}

// The delay is checked before the active session is looked at: otherwise this start, coming from
// the running session's own source, would get the record back as a success. Unlike a refusal
// because of the source, this one sends no event.
TEST_F(CoordinatorFixture, InvalidDelayRepliesBeforeAnythingRuns) {
  start_running();
  const SessionSnapshot running = coordinator->snapshot();
  // Both values are just outside the accepted range; 3000 passes in the test above.
  for (const std::uint32_t delay : {499u, 3001u}) {
    SCOPED_TRACE(delay);
    SessionSettingsInput input;
    input.max_endpoint_delay_ms = delay;
    auto started = begin_start(input);
    const auto reply = finish(started);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), invalid_endpoint_delay_error());
  }
  EXPECT_TRUE(new_calls().empty());
  EXPECT_TRUE(new_events().empty());
  EXPECT_EQ(coordinator->snapshot(), running);
}

// A session that is starting, running, being stopped or marked failed belongs to its source: the
// same source gets the record back, any other is refused; nothing runs and the session goes on.
TEST_F(CoordinatorFixture, StartWhileActiveAnswersBySource) {
  start_running();
  const SessionSnapshot running = coordinator->snapshot();
  struct source_case {
    EntitlementSource source;
    bool same;
  };
  // One refused row is an account with another id, the other a wallet, so a source has to match in
  // type and id.
  for (const auto& c : std::vector<source_case>{
           {k_account, true},
           {{EntitlementSourceType::account, "another-account"}, false},
           {{EntitlementSourceType::wallet, "authenticated-account"}, false}}) {
    SCOPED_TRACE(c.source.id);
    auto started = begin_start({}, c.source);
    const auto reply = finish(started);
    if (c.same) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, running);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), session_source_already_active_error());
    }
  }
  EXPECT_TRUE(new_calls().empty());
  EXPECT_EQ(coordinator->snapshot(), running);
  // Each of the three requests sends the state, the refused ones too, and it is the running
  // session's record, so a refusal doesn't disturb what the page shows.
  const auto sent = new_events();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& event : sent)
    EXPECT_EQ(event.payload_json, to_json(running));
}

// Between the failure mark and the stop that follows it, a start must not build a new session
// that the stop would then tear down.
TEST_F(CoordinatorFixture, StartAfterFailureMarkStartsNothingBeforeTheStop) {
  start_running();
  // Marking changes only the record, to phase error with a failed connection. It runs no
  // operation, so capture and usage stay up until the stop below.
  const SessionSnapshot failed = coordinator->mark_failed();
  EXPECT_EQ(failed.phase, SessionPhase::error);
  EXPECT_EQ(failed.stt_connection, SttConnectionState::failed);

  auto same = begin_start();
  const auto same_reply = finish(same);
  ASSERT_TRUE(same_reply.has_value());
  // The session's own source gets the failed record as a successful reply, not as an error.
  EXPECT_EQ(*same_reply, failed);
  auto other = begin_start({}, {EntitlementSourceType::wallet, "w-1"});
  const auto other_reply = finish(other);
  ASSERT_FALSE(other_reply.has_value());
  EXPECT_EQ(other_reply.error(), session_source_already_active_error());
  EXPECT_TRUE(new_calls().empty());

  auto stopped = begin_stop();
  ASSERT_TRUE(finish(stopped).has_value());
  // A session marked failed is still cleaned up in full. Speech was off, so there is no switch
  // between stop_stt and stop_usage.
  EXPECT_EQ(new_calls(), (calls_t{"stop_capture", "stop_stt", "stop_usage"}));
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});
}

// One row for the second readiness check. The first always answers connected, so each row gets
// past activation and the speech switch.
struct came_up_case {
  const char* name;
  SttConnectionState second_readiness;
  // When empty on a failed connection, the start falls back to "stt_not_ready".
  std::optional<error::AppError> connection_error;  // what the failed connection reported
  bool tts = false;
  calls_t tail;            // the calls after start_capture
  std::string error_code;  // empty: the session runs
};

// The session's connection looked at once more after the record says running: a connection
// that failed by then ends the session, as a failure while running would, and the start replies
// with the connection's error; any other state is kept in the record.
TEST_F(CoordinatorFixture, ASessionWhoseConnectionFailedAsItCameUpIsStopped) {
  // The calls of a start with speech off that comes up. The speech row can't reuse it, because its
  // switch carries true.
  const calls_t came_up{"stt_ready", "activate_usage", "set_tts_enabled(false)", "stt_ready"};
  const auto with = [](calls_t head, const calls_t& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Only the failed state ends the session, and only then is stt_failure asked for the reason,
  // before the clean-up starts. A disconnected connection leaves the session running.
  const std::vector<came_up_case> cases{
      {"connected", SttConnectionState::connected, std::nullopt, false, came_up, ""},
      {"disconnected is kept", SttConnectionState::disconnected, std::nullopt, false, came_up, ""},
      {"failed", SttConnectionState::failed, stt::single_use_key_disconnected(), false,
       with(came_up, {"stt_failure", "stop_capture", "stop_stt", "stop_usage"}),
       "single_use_key_disconnected"},
      {"failed with speech",
       SttConnectionState::failed,
       stt::single_use_key_disconnected(),
       true,
       {"stt_ready", "activate_usage", "set_tts_enabled(true)", "stt_ready", "stt_failure",
        "stop_capture", "stop_stt", "set_tts_enabled(false)", "stop_usage"},
       "single_use_key_disconnected"},
      {"failed without an error of its own", SttConnectionState::failed, std::nullopt, false,
       with(came_up, {"stt_failure", "stop_capture", "stop_stt", "stop_usage"}), "stt_not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<fake_session_runtime>();
    auto subject = SessionCoordinator::create(fake, clock, pool.executor());
    quillora::testing::recording_emitter events;
    // The answers are used in order: the first lets the start go on to activation, the second is
    // what the last look finds.
    fake->set_stt_ready({SttConnectionState::connected, c.second_readiness});
    fake->set_stt_failure(c.connection_error);
    // Differs from the microphone seen in the first test, so the check below shows that the record
    // takes its inputs from the runtime.
    fake->set_inputs({InputKind::system});
    SessionSettingsInput input;
    input.tts_enabled = c.tts;

    const auto reply = quillora::testing::run_awaitable(
        pool.executor(), start_session(*subject, events, input, k_account));

    EXPECT_EQ(
        fake->calls(),
        with({"require_device_auth", "prepare_usage", "connect_stt", "start_capture"}, c.tail));
    const SessionSnapshot after = subject->snapshot();
    if (c.error_code.empty()) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, after);
      EXPECT_EQ(after.phase, SessionPhase::running);
      EXPECT_EQ(after.stt_connection, c.second_readiness);
      EXPECT_EQ(after.active_inputs, std::vector<InputKind>{InputKind::system});
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().code, c.error_code);
      EXPECT_EQ(after, SessionSnapshot{});
    }
    // The page's last state is the record's.
    const auto sent = events.events_named("session://state");
    // The record has already said running when the failure is found, yet the page gets a single
    // event with the final state and never sees a running session that is about to vanish.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload_json, to_json(after));
  }
}

TEST_F(CoordinatorFixture, SnapshotDuringStartShowsStarting) {
  runtime->hold(runtime_op::connect_stt);
  SessionSettingsInput input{"de", "fr", 800, true};
  auto started = begin_start(input);
  // The third call is connect_stt, after device auth and prepare, so the start is now held inside
  // it.
  ASSERT_TRUE(runtime->wait_for_calls(3));
  const SessionSnapshot during = get_session_state(*coordinator);
  // Source and settings are in the record before the connection is up. The inputs are still empty
  // because capture starts only after the connect.
  EXPECT_EQ(during, (SessionSnapshot{k_account,
                                     {"de", "fr", 800, true},
                                     {},
                                     SessionPhase::starting,
                                     SttConnectionState::connecting}));
  runtime->release(runtime_op::connect_stt);
  ASSERT_TRUE(finish(started).has_value());
}

// The start keeps the version of the lease it prepared with its session; a stop, and a start that
// fails after the prepare, leave none.
TEST_F(CoordinatorFixture, TheSessionKeepsItsLeaseVersion) {
  EXPECT_EQ(coordinator->lease_version(), std::nullopt);
  runtime->set_lease_version(7);
  runtime->hold(runtime_op::connect_stt);
  auto started = begin_start();
  ASSERT_TRUE(runtime->wait_for_calls(3));
  // The version is readable as soon as the prepare is done, while the start is still connecting.
  EXPECT_EQ(coordinator->lease_version(), 7u);
  runtime->release(runtime_op::connect_stt);
  ASSERT_TRUE(finish(started).has_value());
  EXPECT_EQ(coordinator->lease_version(), 7u);
  auto stopped = begin_stop();
  ASSERT_TRUE(finish(stopped).has_value());
  EXPECT_EQ(coordinator->lease_version(), std::nullopt);

  runtime->set_lease_version(8);
  // Activation comes after the prepare, so this start already holds version 8 when it fails, and
  // the undo has to clear it.
  runtime->fail(runtime_op::activate_usage,
                error::AppError::create("usage_exhausted", "usage", "Available usage is exhausted",
                                        false, "Sign in and start a new session"));
  auto refused = begin_start();
  ASSERT_FALSE(finish(refused).has_value());
  EXPECT_EQ(coordinator->lease_version(), std::nullopt);
}

// An invalidated start undoes what it set up and fails, whichever check notices it.
TEST_F(CoordinatorFixture, InvalidatedStartRollsBack) {
  runtime->hold(runtime_op::connect_stt);
  SessionSettingsInput input;
  input.tts_enabled = true;
  auto started = begin_start(input);
  ASSERT_TRUE(runtime->wait_for_calls(3));
  // The start is inside connect_stt here and can notice the mark only after that call returns. The
  // connect itself succeeds, so the failure comes from the mark alone.
  coordinator->invalidate_start();
  runtime->release(runtime_op::connect_stt);
  const auto reply = finish(started);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), lease_terminal_during_start_error());
  // start_capture is missing: the start gives up right after the connect and undoes the
  // connection, speech and usage, just as if the connect had failed.
  EXPECT_EQ(runtime->calls(), (calls_t{"require_device_auth", "prepare_usage", "connect_stt",
                                       "stop_stt", "set_tts_enabled(false)", "stop_usage"}));
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});

  // The next start is not affected.
  auto again = begin_start();
  // Succeeds only if the mark ended with the start it was meant for.
  ASSERT_TRUE(finish(again).has_value());
}

}  // namespace
}  // namespace quillora::session::testing_support
