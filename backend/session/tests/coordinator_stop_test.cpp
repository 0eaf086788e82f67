#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/session/session_errors.hpp"
#include "backend/session/tests/coordinator_fixture.hpp"

namespace quillora::session::testing_support {
namespace {

using std::chrono::seconds;
using calls_t = std::vector<std::string>;

bool is_ready(std::future<snapshot_result>& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST_F(CoordinatorFixture, StopWhileIdleRunsNothing) {
  for (int round = 0; round < 2; ++round) {
    auto stopped = begin_stop();
    const auto reply = finish(stopped);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, SessionSnapshot{});
  }
  EXPECT_TRUE(runtime->calls().empty());
  const auto sent = emitter.events_named("session://state");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload_json, to_json(SessionSnapshot{}));
}

struct stop_case {
  const char* name;
  bool tts;
  std::vector<runtime_op> failing;
  calls_t calls;
  std::string error_code;  // empty: success
};

// The clean-up in order, each step run whatever the one before returned, the first error kept,
// and the session idle in every case.
TEST_F(CoordinatorFixture, StopCleansUpInOrderAndKeepsTheFirstError) {
  const calls_t quiet{"stop_capture", "stop_stt", "stop_usage"};
  const calls_t spoken{"stop_capture", "stop_stt", "set_tts_enabled(false)", "stop_usage"};
  const std::vector<stop_case> cases{
      {"quiet", false, {}, quiet, ""},
      {"spoken", true, {}, spoken, ""},
      {"capture fails", true, {runtime_op::stop_capture}, spoken, "stop_capture"},
      {"capture and usage fail",
       false,
       {runtime_op::stop_usage, runtime_op::stop_capture},
       quiet,
       "stop_capture"},
      {"speech and usage fail",
       true,
       {runtime_op::stop_usage, runtime_op::set_tts_enabled},
       spoken,
       "set_tts_enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<fake_session_runtime>();
    auto subject = SessionCoordinator::create(fake, clock, pool.executor());
    quillora::testing::recording_emitter events;
    SessionSettingsInput input;
    input.tts_enabled = c.tts;
    ASSERT_TRUE(quillora::testing::run_awaitable(pool.executor(),
                                                 start_session(*subject, events, input, k_account))
                    .has_value());
    const auto started_calls = fake->calls().size();
    // Fail only from now on, so that the start above ran clean.
    for (auto op : c.failing) {
      const char* code = op == runtime_op::stop_capture      ? "stop_capture"
                         : op == runtime_op::set_tts_enabled ? "set_tts_enabled"
                                                             : "stop_usage";
      fake->fail(op, hook_error(code));
    }

    const auto reply =
        quillora::testing::run_awaitable(pool.executor(), stop_session(*subject, events));

    const auto all = fake->calls();
    EXPECT_EQ(calls_t(all.begin() + static_cast<std::ptrdiff_t>(started_calls), all.end()),
              c.calls);
    if (c.error_code.empty()) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, SessionSnapshot{});
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().code, c.error_code);
    }
    EXPECT_EQ(subject->snapshot(), SessionSnapshot{});
    const auto sent = events.events();
    ASSERT_EQ(sent.size(), 2u);  // the start's and the stop's
    EXPECT_EQ(sent[1].payload_json, to_json(SessionSnapshot{}));
  }
}

TEST_F(CoordinatorFixture, SnapshotDuringStopShowsStoppingAndFailureMarkIsCleared) {
  start_running(true);
  const SessionSnapshot running = coordinator->snapshot();
  runtime->hold(runtime_op::stop_stt);
  auto stopped = begin_stop();
  ASSERT_TRUE(wait_new_calls(2));
  SessionSnapshot expected = running;
  expected.phase = SessionPhase::stopping;
  EXPECT_EQ(coordinator->snapshot(), expected);
  // A failure mark in the middle of the stop is undone by the stop's reset.
  EXPECT_EQ(coordinator->mark_failed().phase, SessionPhase::error);
  runtime->release(runtime_op::stop_stt);
  ASSERT_TRUE(finish(stopped).has_value());
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});
}

// The reply comes after three seconds with the session idle; the rest of the clean-up then still
// runs, and a start waits until it has.
TEST_F(CoordinatorFixture, LateStopRepliesAtTheDeadlineAndFinishesBeforeTheNextStart) {
  start_running(true);
  runtime->hold(runtime_op::stop_stt);
  auto stopped = begin_stop();
  ASSERT_TRUE(wait_new_calls(2));
  advance_when_sleeping(1, seconds(2));
  advance_when_sleeping(1, seconds(1));
  const auto reply = finish(stopped);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), session_stop_timeout_error());
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});
  EXPECT_EQ(new_calls(), (calls_t{"stop_capture", "stop_stt"}));
  const auto events = new_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, to_json(SessionSnapshot{}));

  auto started = begin_start();
  // The start queues behind the unfinished clean-up: nothing of it runs yet.
  ASSERT_TRUE(quillora::testing::poll_until(
      std::chrono::seconds(10), [&] { return clock.sleeper_count() == 1 && !is_ready(started); }));
  EXPECT_EQ(new_calls(), (calls_t{"stop_capture", "stop_stt"}));

  runtime->release(runtime_op::stop_stt);
  ASSERT_TRUE(finish(started).has_value());
  const auto calls = new_calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls_t(calls.begin(), calls.begin() + 5),
            (calls_t{"stop_capture", "stop_stt", "set_tts_enabled(false)", "stop_usage",
                     "require_device_auth"}));
  EXPECT_EQ(runtime->abandoned(), 0u);
}

// A clean-up that never finishes is given five more seconds in the background, then abandoned
// where it stands, and the operation lock is free again.
TEST_F(CoordinatorFixture, LateStopIsAbandonedAtItsBackgroundBound) {
  start_running(false);
  runtime->hold(runtime_op::stop_stt);
  auto stopped = begin_stop();
  ASSERT_TRUE(wait_new_calls(2));
  advance_when_sleeping(1, seconds(3));
  ASSERT_FALSE(finish(stopped).has_value());

  runtime->hold(runtime_op::require_device_auth);
  auto started = begin_start();
  advance_when_sleeping(1, seconds(4));
  // One second short of the bound, the start still waits.
  EXPECT_FALSE(is_ready(started));
  EXPECT_EQ(new_calls(), (calls_t{"stop_capture", "stop_stt"}));
  advance_when_sleeping(1, seconds(1));

  ASSERT_TRUE(wait_new_calls(3));
  EXPECT_EQ(new_calls(), (calls_t{"stop_capture", "stop_stt", "require_device_auth"}));
  EXPECT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                            [&] { return runtime->abandoned() == 1; }));
  runtime->release(runtime_op::require_device_auth);
  ASSERT_TRUE(finish(started).has_value());
  EXPECT_EQ(coordinator->snapshot().phase, SessionPhase::running);
}

// First come, first served: a stop asked for during a start waits for it and then stops what it
// produced; a start asked for during a stop runs after it; of two stops the second finds idle.
TEST_F(CoordinatorFixture, StartsAndStopsRunOneAfterTheOtherInArrivalOrder) {
  runtime->hold(runtime_op::connect_stt);
  auto started = begin_start();
  ASSERT_TRUE(runtime->wait_for_calls(3));
  auto stopped = begin_stop();
  EXPECT_TRUE(quillora::testing::poll_until(std::chrono::milliseconds(200),
                                            [&] { return is_ready(stopped); }) == false);
  runtime->release(runtime_op::connect_stt);
  ASSERT_TRUE(finish(started).has_value());
  const auto stop_reply = finish(stopped);
  ASSERT_TRUE(stop_reply.has_value());
  EXPECT_EQ(*stop_reply, SessionSnapshot{});
  EXPECT_EQ(runtime->calls(),
            (calls_t{"require_device_auth", "prepare_usage", "connect_stt", "start_capture",
                     "stt_ready", "activate_usage", "set_tts_enabled(false)", "stt_ready",
                     "stop_capture", "stop_stt", "stop_usage"}));

  // A start during a stop.
  start_running();
  runtime->hold(runtime_op::stop_capture);
  auto stopping = begin_stop();
  ASSERT_TRUE(wait_new_calls(1));
  auto restart = begin_start();
  runtime->release(runtime_op::stop_capture);
  ASSERT_TRUE(finish(stopping).has_value());
  const auto again = finish(restart);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->phase, SessionPhase::running);
  const auto calls = new_calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls_t(calls.begin(), calls.begin() + 4),
            (calls_t{"stop_capture", "stop_stt", "stop_usage", "require_device_auth"}));

  // Two stops: the second finds idle and runs nothing.
  start_running();
  runtime->hold(runtime_op::stop_capture);
  auto first_stop = begin_stop();
  ASSERT_TRUE(wait_new_calls(1));
  auto second_stop = begin_stop();
  runtime->release(runtime_op::stop_capture);
  ASSERT_TRUE(finish(first_stop).has_value());
  const auto second = finish(second_stop);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, SessionSnapshot{});
  EXPECT_EQ(new_calls(), (calls_t{"stop_capture", "stop_stt", "stop_usage"}));
  EXPECT_EQ(new_events().size(), 2u);
}

}  // namespace
}  // namespace quillora::session::testing_support
