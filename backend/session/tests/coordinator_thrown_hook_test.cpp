// A hook that throws instead of returning its result, in a start or a stop: the command still
// answers, with the fixed "session_step_failed" (never the exception's text, which may hold
// secrets), what ran is undone, and the record and the page's last state agree.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/session/session_errors.hpp"
#include "backend/session/tests/coordinator_fixture.hpp"

namespace quillora::session::testing_support {
namespace {

using calls_t = std::vector<std::string>;

constexpr const char* k_secrets[] = {"secret-token", "secret-key", "secret-temp"};

// A reply carries nothing of the thrown text.
void expect_none_of_the_text(const std::string& text) {
  EXPECT_EQ(text.find("hook broke"), std::string::npos) << text;
  for (const char* secret : k_secrets)
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// The diagnostic line names the step and keeps the text, redacted.
void expect_redacted_log(const std::string& log) {
  EXPECT_NE(log.find("[quillora:session] a session step threw"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: [REDACTED] api_key=[REDACTED] temp:[REDACTED]"),
            std::string::npos)
      << log;
  for (const char* secret : k_secrets)
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

struct thrown_start_case {
  const char* name;
  std::vector<runtime_op> throwing;
  calls_t calls;
};

TEST_F(CoordinatorFixture, AStartStepThatThrowsFailsTheStartAndUndoesWhatRan) {
  const calls_t to_capture{"require_device_auth", "prepare_usage", "connect_stt", "start_capture"};
  const auto with = [](calls_t head, const calls_t& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<thrown_start_case> cases{
      {"device auth", {runtime_op::require_device_auth}, {"require_device_auth"}},
      {"prepare", {runtime_op::prepare_usage}, {"require_device_auth", "prepare_usage"}},
      {"connect",
       {runtime_op::connect_stt},
       {"require_device_auth", "prepare_usage", "connect_stt", "stop_stt", "stop_usage"}},
      // A capture start that threw cannot be trusted to have cleaned up after itself.
      {"capture",
       {runtime_op::start_capture},
       with(to_capture, {"stop_capture", "stop_stt", "stop_usage"})},
      {"readiness",
       {runtime_op::stt_ready},
       with(to_capture, {"stt_ready", "stop_capture", "stop_stt", "stop_usage"})},
      {"activate",
       {runtime_op::activate_usage},
       with(to_capture, {"stt_ready", "activate_usage", "stop_capture", "stop_stt", "stop_usage"})},
      {"speech switch",
       {runtime_op::set_tts_enabled},
       with(to_capture, {"stt_ready", "activate_usage", "set_tts_enabled(false)", "stop_capture",
                         "stop_stt", "stop_usage"})},
      // The undo steps throw as well: each runs all the same.
      {"connect, and its undo",
       {runtime_op::connect_stt, runtime_op::stop_stt, runtime_op::stop_usage},
       {"require_device_auth", "prepare_usage", "connect_stt", "stop_stt", "stop_usage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<fake_session_runtime>();
    auto subject = SessionCoordinator::create(fake, clock, pool.executor());
    quillora::testing::recording_emitter events;
    for (const runtime_op op : c.throwing)
      fake->throw_from(op);

    ::testing::internal::CaptureStderr();
    const auto reply = quillora::testing::run_awaitable(
        pool.executor(), start_session(*subject, events, SessionSettingsInput{}, k_account));
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fake->calls(), c.calls);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), session_step_failed_error());
    expect_none_of_the_text(error::to_event_json(reply.error()));
    EXPECT_EQ(subject->snapshot(), SessionSnapshot{});
    const auto sent = events.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "session://state");
    EXPECT_EQ(sent[0].payload_json, to_json(SessionSnapshot{}));
    expect_redacted_log(log);
  }
}

TEST_F(CoordinatorFixture, AStopStepThatThrowsIsItsFirstErrorAndTheLaterStepsStillRun) {
  start_running(true);
  runtime->throw_from(runtime_op::stop_capture);
  runtime->fail(runtime_op::stop_usage, hook_error("stop_usage"));

  ::testing::internal::CaptureStderr();
  auto stopped = begin_stop();
  const auto reply = finish(stopped);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(new_calls(),
            (calls_t{"stop_capture", "stop_stt", "set_tts_enabled(false)", "stop_usage"}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), session_step_failed_error());
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});
  const auto sent = new_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload_json, to_json(SessionSnapshot{}));
  expect_redacted_log(log);

  // The coordinator is usable again.
  auto again = begin_start();
  EXPECT_TRUE(finish(again).has_value());
}

}  // namespace
}  // namespace quillora::session::testing_support
