// The usage manager over the real usage client against the fake hosted functions, over http and
// over TLS (a certificate made at test time), with the manual clock driving both the heartbeat
// and each request's 5 s limit: a lease's whole life as the service sees it; answers that are
// unsafe, malformed or too large, which change nothing and publish nothing; and a heartbeat that
// stalls or drops at the service while a stop comes. Every token and proof the fake issues is
// listed for the scan of the suite's output.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/usage/tests/usage_manager_harness.hpp"
#include "backend/usage/usage_client.hpp"
#include "backend/usage/usage_manager.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::usage {
namespace {

using namespace std::chrono_literals;
using device_auth::EdgeError;
using quillora::testing::relay_response;
using quillora::testing::usage_json_answer;

const EdgeError k_invalid_answer =
    EdgeError::create("invalid_response", "Usage service returned an invalid response");
const EdgeError k_too_large =
    EdgeError::create("invalid_response", "Usage service response is too large");

class UsageOverHttpTest
    : public testing_support::UsageManagerBaseFixture<::testing::TestWithParam<bool>> {
 protected:
  UsageOverHttpTest() {
    const auto device = m_fake.sign_in_device();
    m_device->sign_in(m_fake.issue_access_token(device));
    m_device->set_device_id(device.device_id);
    usage_client_options o;
    if (GetParam())
      o.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    auto client = UsageClient::create(m_fake.base_url(), *m_clock, std::move(o));
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    m_manager = UsageManager::with_time(*client, m_device, m_clock);
    watch_manager();
  }

  ~UsageOverHttpTest() override {
    (void)run(m_manager->stop());
    // A request still stalled at the service ends on its limit.
    m_clock->advance(k_usage_request_limit);
    run(m_manager->stops_settled());
    stop_watching();
    EXPECT_TRUE(quillora::testing::poll_until(
        10s, [this] { return m_manager.use_count() == 1 && m_clock->sleeper_count() == 0; }));
  }

  static quillora::testing::hosted_functions_options options() {
    quillora::testing::hosted_functions_options o;
    if (GetParam())
      o.tls_identity = quillora::testing::get_test_certificates().localhost;
    return o;
  }

  // The requests the fake received under `route` ("leases/*/stop").
  std::size_t received(std::string_view method, std::string_view route) const {
    std::size_t n = 0;
    for (const auto& r : m_fake.requests()) {
      const auto at = m_fake.usage_route_of(r);
      if (r.method != method || !at)
        continue;
      const auto star = route.find('*');
      const bool match = star == std::string_view::npos
                             ? *at == route
                             : at->size() >= route.size() - 1 &&
                                   at->starts_with(route.substr(0, star)) &&
                                   at->ends_with(route.substr(star + 1));
      n += match ? 1 : 0;
    }
    return n;
  }

  // A prepared and activated lease with its heartbeat sleeping, its snapshots taken.
  void active() {
    ASSERT_TRUE(run(m_manager->prepare()));
    ASSERT_TRUE(run(m_manager->activate()));
    (void)take_snapshots(4);
    ASSERT_TRUE(heartbeat_sleeping());
  }

  quillora::testing::fake_hosted_functions m_fake{options()};
};

INSTANTIATE_TEST_SUITE_P(Wire, UsageOverHttpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "http"; });

TEST_P(UsageOverHttpTest, ALeaseFromPrepareToItsOneStop) {
  auto version = run(m_manager->prepare());
  ASSERT_TRUE(version) << version.error().message;
  auto leases = m_fake.leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(*version, leases[0].version);
  EXPECT_EQ(m_manager->snapshot().phase, UsagePhase::prepared);
  EXPECT_EQ(m_manager->snapshot().lease_id, leases[0].id);
  auto proof = m_manager->take_bootstrap_proof();
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->proof.expose() == leases[0].bootstrap_proof);

  ASSERT_TRUE(run(m_manager->activate()));
  EXPECT_EQ(m_manager->snapshot().phase, UsagePhase::active);
  ASSERT_TRUE(heartbeat_sleeping());
  m_clock->advance(k_heartbeat_interval);
  ASSERT_TRUE(eventually([&] { return m_fake.leases()[0].heartbeats == 1; }));
  ASSERT_TRUE(heartbeat_sleeping());
  const auto after_heartbeat = m_manager->snapshot();
  EXPECT_EQ(after_heartbeat.billable_seconds, 15u);
  EXPECT_EQ(after_heartbeat.remaining_seconds, 3600u - 15u);
  auto tts = m_manager->tts_proof();
  ASSERT_TRUE(tts);
  EXPECT_TRUE(tts->expose() == m_fake.leases()[0].tts_proofs.back());

  ASSERT_TRUE(run(m_manager->stop()));
  run(m_manager->stops_settled());
  ASSERT_TRUE(run(m_manager->stop()));
  run(m_manager->stops_settled());
  leases = m_fake.leases();
  EXPECT_EQ(leases[0].status, "stopped");
  EXPECT_EQ(leases[0].stops, 1u);
  // Each request its own key, none used twice.
  const auto keys = m_fake.usage_keys();
  ASSERT_EQ(keys.size(), 4u);
  for (const auto& k : keys)
    EXPECT_FALSE(k.replayed) << k.route;
  EXPECT_EQ(received("POST", "leases/*/stop"), 1u);
}

TEST_P(UsageOverHttpTest, AnUnsafeLeaseIdChangesNothingAndPublishesNothing) {
  const char* const unsafe[] = {"../summary", "a/b", "a?b", "a#b", "a%2Fb", ".", "..", ""};

  // In a prepare's answer: no lease is taken.
  for (const char* id : unsafe) {
    SCOPED_TRACE(id);
    quillora::testing::usage_lease_fields lease;
    lease.id = id;
    lease.status = "prepared";
    m_fake.script_usage(
        "POST", "leases",
        usage_json_answer(quillora::testing::usage_prepare_json(lease, "soniox-bootstrap", "bp")));
    auto got = run(m_manager->prepare());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), k_invalid_answer);
    EXPECT_EQ(m_manager->snapshot(), UsageSnapshot{});
  }
  EXPECT_TRUE(take_snapshots(0).empty());

  // In an activation's answer: the lease stays prepared, under its own id, and activates later.
  ASSERT_TRUE(run(m_manager->prepare()));
  (void)take_snapshots(2);
  const auto prepared = m_manager->snapshot();
  for (const char* id : unsafe) {
    SCOPED_TRACE(id);
    quillora::testing::usage_lease_fields lease;
    lease.id = id;
    m_fake.script_usage(
        "POST", "leases/*/activate",
        usage_json_answer(quillora::testing::usage_operation_json(lease, "tts-unsafe")));
    auto got = run(m_manager->activate());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), k_invalid_answer);
    EXPECT_EQ(m_manager->snapshot(), prepared);
  }
  EXPECT_TRUE(take_snapshots(0).empty());
  ASSERT_TRUE(run(m_manager->activate()));
  EXPECT_EQ(m_fake.leases()[0].status, "active");
  EXPECT_EQ(received("POST", "leases/" + *prepared.lease_id + "/activate"), std::size(unsafe) + 1);
}

TEST_P(UsageOverHttpTest, AMalformedOrOversizedAnswerLeavesTheLeaseAsItWas) {
  const std::string big(k_usage_body_limit + 1, ' ');
  const struct {
    const char* why = nullptr;
    relay_response answer;
    EdgeError error;
  } cases[] = {
      {"not JSON", usage_json_answer("{\"lease\":"), k_invalid_answer},
      {"a lease without its version",
       usage_json_answer(R"({"lease":{"id":"l1","status":"active"},"replayed":false})"),
       k_invalid_answer},
      {"one byte too many", usage_json_answer(big), k_too_large},
  };
  ASSERT_TRUE(run(m_manager->prepare()));
  (void)take_snapshots(2);
  const auto prepared = m_manager->snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    m_fake.script_usage("POST", "leases/*/activate", c.answer);
    auto got = run(m_manager->activate());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(m_manager->snapshot(), prepared);
    EXPECT_FALSE(m_manager->tts_proof());

    m_fake.script_usage("GET", "summary", c.answer);
    auto summary = run(m_manager->refresh_summary());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), c.error);
    EXPECT_EQ(m_manager->snapshot(), prepared);
  }
  EXPECT_TRUE(take_snapshots(0).empty());
  // The lease at the service was never touched by the refused answers.
  EXPECT_EQ(m_fake.leases()[0].status, "prepared");
}

TEST_P(UsageOverHttpTest, AStopDuringAStalledHeartbeatReturnsAtOnceAndIsSentAfterIt) {
  active();
  relay_response silent = usage_json_answer("{}");
  silent.delay_before_head = std::chrono::hours(1);
  m_fake.script_usage("POST", "leases/*/heartbeat", silent);
  const auto before = m_fake.request_count();
  m_clock->advance(k_heartbeat_interval);
  ASSERT_TRUE(m_fake.wait_for_requests(before + 1, 10s));
  // The heartbeat's request waits at the service, its 5 s limit on the clock.
  ASSERT_TRUE(eventually([&] { return m_clock->sleeper_count() == 1; }));
  const auto stalled_at = m_clock->steady_now();

  ASSERT_TRUE(run(m_manager->stop()));
  EXPECT_EQ(m_clock->steady_now(), stalled_at);
  // Stopped at once (then the summary refreshed after the stop request, still stopped).
  const auto stopped = take_snapshots(1);
  ASSERT_FALSE(stopped.empty());
  for (const auto& s : stopped)
    EXPECT_EQ(s.phase, UsagePhase::stopped);
  EXPECT_FALSE(m_manager->tts_proof());

  // Aborting the heartbeat ended its request; the stop went out after it, the clock unmoved.
  run(m_manager->stops_settled());
  EXPECT_EQ(m_clock->steady_now(), stalled_at);
  EXPECT_EQ(received("POST", "leases/*/stop"), 1u);
  EXPECT_EQ(m_fake.leases()[0].stops, 1u);
  EXPECT_EQ(m_fake.leases()[0].status, "stopped");
  for (const auto& s : take_snapshots(0))
    EXPECT_EQ(s.phase, UsagePhase::stopped);
}

TEST_P(UsageOverHttpTest, AStopDuringAStalledActivationIsSentOnceItsLimitHasEndedIt) {
  ASSERT_TRUE(run(m_manager->prepare()));
  (void)take_snapshots(2);
  relay_response silent = usage_json_answer("{}");
  silent.delay_before_head = std::chrono::hours(1);
  m_fake.script_usage("POST", "leases/*/activate", silent);
  const auto before = m_fake.request_count();
  auto activating = start(m_manager->activate());
  ASSERT_TRUE(m_fake.wait_for_requests(before + 1, 10s));
  ASSERT_TRUE(eventually([&] { return m_clock->sleeper_count() == 1; }));

  // The stop is local at once; its request waits for the activation, which holds the lease.
  ASSERT_TRUE(run(m_manager->stop()));
  const auto stopped = take_snapshots(1);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].phase, UsagePhase::stopped);
  auto settled = start(m_manager->stops_settled());
  EXPECT_EQ(settled.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(received("POST", "leases/*/stop"), 0u);

  m_clock->advance(k_usage_request_limit);
  ASSERT_EQ(activating.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(activating.get().error().code, "network_error");
  ASSERT_EQ(settled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received("POST", "leases/*/stop"), 1u);
  EXPECT_EQ(m_fake.leases()[0].status, "stopped");
  // Nothing after the stop: no heartbeat started, no other phase published.
  EXPECT_EQ(m_manager->snapshot().phase, UsagePhase::stopped);
  for (const auto& s : take_snapshots(0))
    EXPECT_EQ(s.phase, UsagePhase::stopped);
  EXPECT_EQ(m_clock->sleeper_count(), 0u);
}

TEST_P(UsageOverHttpTest, ADroppedConnectionTurnsTheLeaseRecoveringUntilAnAnswerComes) {
  active();
  relay_response dropped;
  dropped.drop_without_answer = true;
  m_fake.script_usage("POST", "leases/*/heartbeat", dropped);
  m_clock->advance(k_heartbeat_interval);
  ASSERT_TRUE(heartbeat_sleeping());
  auto snapshots = take_snapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].phase, UsagePhase::recovering);
  EXPECT_FALSE(m_manager->tts_proof());

  // The next cycle reaches the service again.
  m_clock->advance(k_heartbeat_interval);
  ASSERT_TRUE(eventually([&] { return m_fake.leases()[0].heartbeats == 1; }));
  ASSERT_TRUE(heartbeat_sleeping());
  EXPECT_EQ(m_manager->snapshot().phase, UsagePhase::active);
  EXPECT_TRUE(m_manager->tts_proof());
}

TEST_P(UsageOverHttpTest, TheServiceEndingTheLeaseAtAHeartbeatIsExhaustion) {
  quillora::testing::usage_settings settings;
  settings.exhaust_on_heartbeat = 2;
  m_fake.set_usage(settings);
  active();
  m_clock->advance(k_heartbeat_interval);
  ASSERT_TRUE(heartbeat_sleeping());
  EXPECT_EQ(m_manager->snapshot().phase, UsagePhase::active);
  m_clock->advance(k_heartbeat_interval);
  ASSERT_TRUE(eventually([&] { return m_manager->snapshot().phase == UsagePhase::exhausted; }));
  ASSERT_TRUE(eventually([&] { return m_clock->sleeper_count() == 0; }));
  EXPECT_FALSE(m_manager->tts_proof());
  EXPECT_EQ(m_fake.leases()[0].status, "exhausted");
}

}  // namespace
}  // namespace quillora::usage
