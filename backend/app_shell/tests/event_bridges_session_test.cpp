// The usage bridge (the events of each usage snapshot and the session stops it decides on), the
// sign-in bridge in virtual time, and the spawners, which subscribe before their task runs.

#include "backend/app_shell/event_bridges.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_shell/tests/event_bridges_fixture.hpp"
#include "backend/stt/stt_event_json.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;
using testing_support::emit_line;
using testing_support::EventBridgeFixture;
using testing_support::session_line;
using testing_support::SessionPhase;
using testing_support::SessionSnapshot;
using usage::UsagePhase;
using usage::UsageSnapshot;

UsageSnapshot usage_in(UsagePhase phase, std::uint64_t remaining = 600) {
  UsageSnapshot snapshot;
  snapshot.phase = phase;
  snapshot.lease_id = "lease-1";
  snapshot.remaining_seconds = remaining;
  return snapshot;
}

std::string usage_line(const UsageSnapshot& snapshot) {
  return emit_line(events::k_controls_label, "usage://state", usage::to_json(snapshot));
}

std::string exhausted_line(const UsageSnapshot& snapshot) {
  return emit_line(events::k_controls_label, "usage://exhausted", usage::to_json(snapshot));
}

std::string auth_line(const device_auth::DeviceAuthState& state) {
  return emit_line(events::k_controls_label, "auth://state", device_auth::to_json(state));
}

// ---- usage -------------------------------------------------------------------------------------

class UsageBridgeTest : public EventBridgeFixture {
 protected:
  void SetUp() override { keep(spawn_session_event_bridge(app)); }
};

struct usage_case {
  UsagePhase usage;
  SessionPhase session;
  bool stops;
};

class UsagePhaseTest : public UsageBridgeTest, public ::testing::WithParamInterface<usage_case> {};

// Only a session that is starting or running is stopped on behalf of usage: one in error or
// stopping is already on its way down, and stopping it again would run its clean-up twice.
TEST_P(UsagePhaseTest, StopsOnlyALiveSession) {
  const auto param = GetParam();
  enter_phase(param.session);
  const auto snapshot = usage_in(param.usage);
  usage->publish(snapshot);
  if (param.session == SessionPhase::starting && param.stops) {
    // The usage events are out and the stop waits behind the start.
    const std::size_t usage_events = param.usage == UsagePhase::exhausted ? 2 : 1;
    ASSERT_EQ(wait_sent(usage_events).size(), usage_events);
    release_session();
  }
  const auto sentinel = usage_in(UsagePhase::active, 1);
  usage->publish(sentinel);

  std::vector<std::string> expected{usage_line(snapshot)};
  if (param.usage == UsagePhase::exhausted)
    expected.push_back(exhausted_line(snapshot));
  if (param.stops)
    expected.push_back(session_line(SessionSnapshot{}));
  expected.push_back(usage_line(sentinel));
  EXPECT_EQ(wait_sent(expected.size()), expected);
  if (param.stops) {
    EXPECT_EQ(state->session->snapshot(), SessionSnapshot{});
    if (param.session == SessionPhase::running) {
      EXPECT_EQ(calls_after_start(),
                (std::vector<std::string>{"stop_capture", "stop_stt", "stop_usage"}));
    }
  } else {
    EXPECT_EQ(state->session->snapshot().phase, param.session);
    // The session's clean-up was not entered (again); a stopping one shows only its own.
    const std::vector<std::string> own_stop{"stop_capture"};
    EXPECT_EQ(calls_after_start(),
              param.session == SessionPhase::stopping ? own_stop : std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, UsagePhaseTest,
    ::testing::Values(usage_case{UsagePhase::stopped, SessionPhase::idle, false},
                      usage_case{UsagePhase::exhausted, SessionPhase::idle, false},
                      usage_case{UsagePhase::exhausted, SessionPhase::running, true},
                      usage_case{UsagePhase::stopped, SessionPhase::running, true},
                      usage_case{UsagePhase::stopped, SessionPhase::starting, true},
                      usage_case{UsagePhase::recovering, SessionPhase::running, false},
                      usage_case{UsagePhase::prepared, SessionPhase::running, false},
                      usage_case{UsagePhase::active, SessionPhase::running, false},
                      usage_case{UsagePhase::stopped, SessionPhase::error, false},
                      usage_case{UsagePhase::exhausted, SessionPhase::stopping, false}));

// A stop publishes stopped at once and its request's summary publishes stopped again later, when
// the next session may already be starting (Stop, then Start at once). Only a phase that ends the
// lease stops a session; one that repeats an ended phase is a summary refresh. The same for
// exhausted, which a refresh also repeats.
class UsageRepeatTest : public UsageBridgeTest, public ::testing::WithParamInterface<UsagePhase> {
 protected:
  bool stop_ran() const {
    const auto calls = runtime->calls();
    return std::find(calls.begin(), calls.end(), "stop_usage") != calls.end();
  }
};

TEST_P(UsageRepeatTest, ARepeatedEndedPhaseDoesNotStopTheNextSession) {
  const UsagePhase ended = GetParam();
  const auto lines_of = [&](const UsageSnapshot& snapshot) {
    std::vector<std::string> lines{usage_line(snapshot)};
    if (snapshot.phase == UsagePhase::exhausted)
      lines.push_back(exhausted_line(snapshot));
    return lines;
  };
  std::vector<std::string> expected;
  const auto add = [&](const UsageSnapshot& snapshot) {
    for (auto& line : lines_of(snapshot))
      expected.push_back(std::move(line));
  };

  const auto first = usage_in(ended, 30);
  usage->publish(first);
  add(first);
  ASSERT_EQ(wait_sent(expected.size()), expected);

  enter_phase(SessionPhase::starting);
  const auto refreshed = usage_in(ended, 20);
  const auto sentinel = usage_in(UsagePhase::prepared, 20);
  usage->publish(refreshed);
  usage->publish(sentinel);
  add(refreshed);
  add(sentinel);
  EXPECT_EQ(wait_sent(expected.size()), expected);
  EXPECT_EQ(state->session->snapshot().phase, SessionPhase::starting);
  EXPECT_FALSE(stop_ran());

  // The lease this start prepared does end: that stops it, once the held start lets it.
  const auto ends = usage_in(UsagePhase::stopped, 20);
  usage->publish(ends);
  add(ends);
  ASSERT_EQ(wait_sent(expected.size()), expected);
  release_session();
  expected.push_back(session_line(SessionSnapshot{}));
  EXPECT_EQ(wait_sent(expected.size()), expected);
  EXPECT_EQ(state->session->snapshot(), SessionSnapshot{});
  EXPECT_TRUE(stop_ran());
}

INSTANTIATE_TEST_SUITE_P(EndedPhases, UsageRepeatTest,
                         ::testing::Values(UsagePhase::stopped, UsagePhase::exhausted));

TEST_F(UsageBridgeTest, AFailedStopIsNotReported) {
  enter_phase(SessionPhase::running);
  runtime->fail(
      testing_support::runtime_op::stop_usage,
      error::AppError::create("lease_stop_failed", "lease", "The lease did not end.", true));
  const auto snapshot = usage_in(UsagePhase::stopped);
  usage->publish(snapshot);
  // Only the state the stop left follows; the stop's error is not reported.
  EXPECT_EQ(wait_sent(2),
            (std::vector<std::string>{usage_line(snapshot), session_line(SessionSnapshot{})}));
}

TEST_F(UsageBridgeTest, SnapshotsLostWhileAStopRunsAreReplacedByTheCurrentOne) {
  enter_phase(SessionPhase::running);
  runtime->hold(testing_support::runtime_op::stop_capture);
  const auto exhausted = usage_in(UsagePhase::exhausted, 0);
  usage->publish(exhausted);
  ASSERT_EQ(wait_sent(2).size(), 2u);
  // One more than the channel keeps, while the bridge waits for the stop.
  const std::size_t published = usage::k_usage_broadcast_capacity + 1;
  for (std::size_t i = 1; i <= published; ++i)
    usage->publish(usage_in(UsagePhase::stopped, 1000 + i));
  release_session();

  const auto lines = wait_sent(3 + 1 + usage::k_usage_broadcast_capacity);
  EXPECT_EQ(lines[2], session_line(SessionSnapshot{}));
  // In place of the lost one: the snapshot that holds now, the last published.
  EXPECT_EQ(lines[3], usage_line(usage_in(UsagePhase::stopped, 1000 + published)));
  // Then what the channel still kept, oldest first.
  EXPECT_EQ(lines[4], usage_line(usage_in(UsagePhase::stopped, 1000 + 2)));
}

TEST_F(UsageBridgeTest, WithoutAUsageManagerNoBridgeIsSpawned) {
  state->usage = nullptr;
  EXPECT_FALSE(spawn_session_event_bridge(app).has_value());
}

// ---- sign-in -----------------------------------------------------------------------------------

class AuthBridgeTest : public EventBridgeFixture {
 protected:
  void spawn(stored_credential_active stored = [] { return false; }) {
    keep(spawn_auth_event_bridge(app, std::move(stored)));
    ASSERT_EQ(wait_sent(1).size(), 1u);
    wait_sleeping();
  }
  void wait_sleeping() {
    ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return clock->sleeper_count() == 1; }));
  }
  // One poll: the sleep ends, the state is looked at, and the bridge sleeps again.
  void poll_once() {
    clock->advance(k_auth_poll_interval);
    wait_sleeping();
  }
};

device_auth::DeviceAuthState pending(std::string code) {
  return {device_auth::Pending{"challenge-1", std::move(code), "https://example.test/qr",
                               "2026-12-16T11:00:00Z"}};
}

device_auth::DeviceAuthState signed_in(std::optional<std::string> account) {
  return {device_auth::SignedIn{"device-1", std::move(account)}};
}

TEST_F(AuthBridgeTest, AStateThatStaysTheSameIsSentOnce) {
  device->set_state(signed_in("ada@example.test"));
  spawn();
  for (int i = 0; i < 3; ++i)
    poll_once();
  EXPECT_EQ(sent(), (std::vector<std::string>{auth_line(signed_in("ada@example.test"))}));
}

TEST_F(AuthBridgeTest, AChangeThatRevertsWithinOneSleepIsNeverSent) {
  spawn();
  device->set_state(pending("ABCD-1234"));
  device->set_state(device_auth::DeviceAuthState{});
  poll_once();
  EXPECT_EQ(sent().size(), 1u);

  // Each of these differs from the one before in one field only.
  const std::vector<device_auth::DeviceAuthState> changes{
      pending("ABCD-1234"),
      pending("WXYZ-9876"),
      signed_in(std::nullopt),
      signed_in("ada"),
      {device_auth::Failed{"expired", "The code expired."}},
      {device_auth::Failed{"expired", "The code ran out."}},
      device_auth::DeviceAuthState{}};
  std::vector<std::string> expected{auth_line(device_auth::DeviceAuthState{})};
  for (const auto& change : changes) {
    device->set_state(change);
    poll_once();
    poll_once();  // unchanged: nothing more
    expected.push_back(auth_line(change));
  }
  EXPECT_EQ(sent(), expected);
}

struct stored_case {
  const char* name;
  stored_credential_active stored;
  std::size_t refreshes;
};

class AuthStoredCredentialTest : public AuthBridgeTest,
                                 public ::testing::WithParamInterface<stored_case> {};

TEST_P(AuthStoredCredentialTest, RefreshesOnlyAnActiveStoredCredentialBeforeTheFirstState) {
  device->fail_refresh_with(device_auth::EdgeError{"network_error", "No network.", std::nullopt});
  spawn(GetParam().stored);
  EXPECT_EQ(device->refreshes(), GetParam().refreshes);
  EXPECT_EQ(sent(), (std::vector<std::string>{auth_line(device_auth::DeviceAuthState{})}));
}

INSTANTIATE_TEST_SUITE_P(
    Stored, AuthStoredCredentialTest,
    ::testing::Values(stored_case{"Active", [] { return true; }, 1},
                      stored_case{"NoneOrTombstone", [] { return false; }, 0},
                      stored_case{"ReadFailed",
                                  []() -> bool { throw std::runtime_error("locked"); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- spawning ----------------------------------------------------------------------------------

// What is sent right after the spawners return reaches the bridges, although none of their tasks
// may have run yet.
TEST_F(EventBridgeFixture, SpawnedBridgesSeeEverythingSentAfterTheSpawnerReturned) {
  auto& audio = *state->runtime->parts().audio;
  auto& stt_manager = *state->runtime->parts().stt;
  keep(spawn_session_event_bridge(app));
  keep(spawn_stt_event_bridge(app));
  keep(spawn_error_event_bridge(app));
  keep(spawn_tts_event_bridge(app));

  usage->publish(usage_in(UsagePhase::active));
  stt_manager.publish({stt::SttEvent::Connection{stt::SttConnectionState::connecting}});
  microphone->start_error = audio_engine::CaptureError::device_not_found("no microphone");
  EXPECT_FALSE(audio.start_microphone().has_value());
  tts->publish({tts::TtsEvent::State{tts::TtsStatus{}}});

  auto lines = wait_sent(4);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> events;
  for (const auto& line : lines)
    events.push_back(line.substr(0, line.find(' ', line.find(' ', 5) + 1)));
  EXPECT_EQ(events, (std::vector<std::string>{
                        "emit controls app://error",
                        "emit controls stt://connection",
                        "emit controls tts://state",
                        "emit controls usage://state",
                    }));
}

TEST_F(EventBridgeFixture, TheSpeechToTextSpawnerFollowsTheManagersOwnConnection) {
  enter_phase(SessionPhase::running);
  const SessionSnapshot before = state->session->snapshot();
  keep(spawn_stt_event_bridge(app));
  auto set_failed = quillora::testing::start_awaitable(
      pool.executor(),
      state->runtime->parts().stt->set_connection_state(stt::SttConnectionState::failed));
  ASSERT_EQ(set_failed.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(wait_sent(3), (std::vector<std::string>{
                              emit_line(events::k_controls_label, "stt://connection",
                                        stt::to_json(stt::SttConnectionState::failed)),
                              session_line(testing_support::failed_form(before)),
                              session_line(SessionSnapshot{}),
                          }));
}

TEST_F(EventBridgeFixture, WithoutSignInNoAuthBridgeIsSpawned) {
  state->device_auth = nullptr;
  EXPECT_FALSE(spawn_auth_event_bridge(app, [] { return true; }).has_value());
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace quillora::app_shell
