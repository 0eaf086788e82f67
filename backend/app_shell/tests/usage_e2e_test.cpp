// A metered session end to end through the command layer (the program's state as start-up builds
// it, against the fakes of the hosted-state fixture): the session runs until the service reports
// the lease exhausted, and a stop does not wait for a stalled heartbeat.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "backend/app_shell/tests/hosted_state_fixture.hpp"
#include "backend/usage/usage_manager.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/polling.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

class UsageEndToEndTest : public testing_support::HostedStateTest {
 protected:
  UsageEndToEndTest() {
    quillora::testing::usage_settings usage;
    usage.exhaust_on_heartbeat = 2;
    m_functions.set_usage(usage);
  }

  // The heartbeat alone sleeps on the manual clock, due 15 s from now.
  bool heartbeat_sleeping() const {
    return quillora::testing::poll_until(k_wait, [&] {
      return m_clock->sleeper_count() == 1 &&
             m_clock->next_deadline() == m_clock->steady_now() + usage::k_heartbeat_interval;
    });
  }
};

TEST_F(UsageEndToEndTest, AMeteredSessionRunsUntilTheServiceReportsExhaustion) {
  start_program();

  // The account's time, from the service's summary.
  const auto entitlements = call("get_entitlements");
  ASSERT_TRUE(entitlements.ok) << entitlements.json;
  EXPECT_EQ(json::parse(entitlements.json),
            json::parse(R"([{"source":{"type":"account","id":")" + m_device.device_id +
                        R"("},"displayName":"Test Account","remainingSeconds":3600}])"));

  // The start prepares a lease, takes the temporary key with its bootstrap proof and activates.
  const std::string start =
      R"({"settings":{"langA":"en","langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false},)"
      R"("source":{"type":"account","id":")" +
      m_device.device_id + R"("}})";
  const auto started = call("start_session", start);
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(json::parse(started.json).at("phase"), "running");
  auto leases = m_functions.leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].status, "active");
  EXPECT_EQ(leases[0].device_id, m_device.device_id);
  ASSERT_EQ(m_relay.http().request_count(), 1u);
  const auto key_request = m_relay.http().request(0);
  EXPECT_TRUE(key_request.header("Authorization") == "Bearer " + leases[0].bootstrap_proof);
  EXPECT_EQ(json::parse(key_request.body).at("lease_id"), json::value(leases[0].id));
  ASSERT_TRUE(m_provider.wait_for_connections(1, k_wait));

  // The first heartbeat bills, the second is answered with the lease exhausted.
  ASSERT_TRUE(heartbeat_sleeping());
  m_clock->advance(usage::k_heartbeat_interval);
  ASSERT_TRUE(heartbeat_sleeping());
  EXPECT_EQ(m_functions.leases()[0].heartbeats, 1u);
  EXPECT_EQ(m_state->usage->snapshot().billable_seconds, 15u);
  const auto before_exhaustion =
      controls_events({"usage://state", "usage://exhausted", "session://state"}).size();
  m_clock->advance(usage::k_heartbeat_interval);

  // The session ends on its own; the controls window hears the exhausted lease, then the idle
  // session.
  ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] {
    return m_state->session->snapshot().phase == session::SessionPhase::idle &&
           controls_events({"session://state"}).size() >= 2;
  }));
  const auto events = controls_events({"usage://state", "usage://exhausted", "session://state"});
  ASSERT_GE(events.size(), before_exhaustion + 3);
  const auto& exhausted = events[before_exhaustion];
  EXPECT_EQ(exhausted.name, "usage://state");
  EXPECT_EQ(exhausted.payload.at("phase"), "exhausted");
  EXPECT_EQ(events[before_exhaustion + 1].name, "usage://exhausted");
  EXPECT_EQ(events[before_exhaustion + 2].name, "session://state");
  EXPECT_EQ(events[before_exhaustion + 2].payload.at("phase"), "idle");

  // One stop reaches the service, and a second stop sends none.
  ASSERT_TRUE(
      quillora::testing::poll_until(k_wait, [&] { return m_functions.leases()[0].stops >= 1; }));
  EXPECT_TRUE(call("stop_session").ok);
  quillora::testing::run_awaitable(m_pool.executor(), m_state->usage->stops_settled(), k_wait);
  EXPECT_EQ(m_functions.leases()[0].stops, 1u);
  EXPECT_EQ(m_functions.leases()[0].heartbeats, 2u);
  EXPECT_EQ(m_state->usage->snapshot().phase, usage::UsagePhase::stopped);
}

// A heartbeat that the service leaves unanswered holds the lease's operations; the user's Stop
// does not wait for it: the reply and the stopped lease come before the manual clock has moved,
// and the service gets the lease's one stop.
TEST_F(UsageEndToEndTest, StopSessionDoesNotWaitForAStalledHeartbeat) {
  start_program();
  const std::string start =
      R"({"settings":{"langA":"en","langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false},)"
      R"("source":{"type":"account","id":")" +
      m_device.device_id + R"("}})";
  const auto started = call("start_session", start);
  ASSERT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(heartbeat_sleeping());

  quillora::testing::relay_response silent =
      quillora::testing::usage_json_answer(R"({"lease":{}})");
  silent.delay_before_head = std::chrono::hours(1);
  m_functions.script_usage("POST", "leases/*/heartbeat", silent);
  const auto requests = m_functions.request_count();
  m_clock->advance(usage::k_heartbeat_interval);
  ASSERT_TRUE(m_functions.wait_for_requests(requests + 1, k_wait));
  // The heartbeat's request waits at the service under its 5 s limit, the only sleeper.
  ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] { return m_clock->sleeper_count() == 1; }));
  const auto stalled_at = m_clock->steady_now();

  const auto stopped = call("stop_session");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(json::parse(stopped.json).at("phase"), "idle");
  EXPECT_EQ(m_clock->steady_now(), stalled_at);
  EXPECT_EQ(m_state->usage->snapshot().phase, usage::UsagePhase::stopped);
  ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] {
    const auto events = controls_events({"usage://state"});
    return !events.empty() && events.back().payload.at("phase") == "stopped";
  }));
  quillora::testing::run_awaitable(m_pool.executor(), m_state->usage->stops_settled(), k_wait);
  EXPECT_EQ(m_clock->steady_now(), stalled_at);
  EXPECT_EQ(m_functions.leases()[0].stops, 1u);
  EXPECT_EQ(m_functions.leases()[0].status, "stopped");
}

}  // namespace
}  // namespace quillora::app_shell
