// The usage manager's lease life cycle in virtual time, beyond the transition table: the 60-second
// rule of the heartbeat, one stop per lease, a stop that never waits behind a heartbeat, late
// answers, the proofs by phase, the device checks, and the device token a 401 makes it forget.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/usage/tests/usage_manager_fixture.hpp"

namespace quillora::usage::testing_support {
namespace {

// Failures at 15, 30 and 45 s after the activation keep the lease recovering; the first failure
// 60 s or more after the last applied answer ends it; a success in between starts the 60 s anew.
TEST_F(UsageManagerFixture, ContactLostForSixtySecondsEndsTheLease) {
  active();
  for (int i = 0; i < 3; ++i) {
    m_api->script("heartbeat", k_network);
    heartbeat(1, true);
  }
  EXPECT_EQ(phases_of(take_snapshots(3)), (phases_t{k_recovering, k_recovering, k_recovering}));
  heartbeat(2, true);  // at 60 s: a success
  EXPECT_EQ(phases_of(take_snapshots(2)), (phases_t{k_active, k_active}));
  for (int i = 0; i < 3; ++i) {
    m_api->script("heartbeat", k_network);
    heartbeat(1, true);
  }
  EXPECT_EQ(phases_of(take_snapshots(3)), (phases_t{k_recovering, k_recovering, k_recovering}));
  // 60 s after the success at 60 s.
  m_api->script("heartbeat", k_network);
  heartbeat(1, false);
  EXPECT_EQ(phases_of(take_snapshots(1)), phases_t{k_stopped});
  EXPECT_EQ(m_clock->sleeper_count(), 0u);
  // The lease still owes its stop; the session's stop sends it.
  m_api->clear_calls();
  ASSERT_TRUE(run(m_manager->stop()));
  run(m_manager->stops_settled());
  EXPECT_EQ(m_api->operations(), (calls_t{"stop", "summary"}));
}

// Two stops send one request, with the key made for the lease at its prepare: a version 4 UUID
// that no other request of the lease used.
TEST_F(UsageManagerFixture, OneStopPerLeaseWithItsOwnKey) {
  active();
  heartbeat(2, true);
  ASSERT_TRUE(run(m_manager->stop()));
  ASSERT_TRUE(run(m_manager->stop()));
  run(m_manager->stops_settled());
  const auto calls = m_api->calls();
  ASSERT_EQ(m_api->operations(), (calls_t{"heartbeat", "summary", "stop", "summary"}));
  const auto is_uuid_v4 = [](const std::string& t) {
    if (t.size() != 36 || t[14] != '4' || std::string_view("89ab").find(t[19]) == std::string::npos)
      return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? t[i] != '-' : !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f')))
        return false;
    }
    return true;
  };
  EXPECT_TRUE(is_uuid_v4(calls[0].key));
  EXPECT_TRUE(is_uuid_v4(calls[2].key));
  EXPECT_NE(calls[0].key, calls[2].key);
  EXPECT_EQ(calls[2].lease_id, "lease-1");
  // The phase changed on each call; the lease values stay.
  const auto shown = take_snapshots(4);
  EXPECT_EQ(phases_of(shown), (phases_t{k_active, k_active, k_stopped, k_stopped, k_stopped}));
  EXPECT_EQ(shown.back().lease_id, "lease-1");
  EXPECT_TRUE(shown.back().lease_version.has_value());
}

// A stop in the middle of a heartbeat request returns at once with stopped published; the
// heartbeat's request is abandoned, and the stop request follows it.
TEST_F(UsageManagerFixture, AStopNeverWaitsBehindAHeartbeat) {
  for (const char* held : {"heartbeat", "summary"}) {
    SCOPED_TRACE(held);
    settle();
    renew();
    active();
    m_api->hold(held);
    ASSERT_TRUE(heartbeat_sleeping());
    m_clock->advance(k_heartbeat_interval);
    ASSERT_TRUE(eventually([&] {
      const auto ops = m_api->operations();
      return !ops.empty() && ops.back() == held;
    }));
    const auto before = m_clock->steady_now();
    ASSERT_TRUE(run(m_manager->stop()));
    EXPECT_EQ(m_manager->snapshot().phase, k_stopped);
    EXPECT_EQ(m_clock->steady_now(), before);
    // The heartbeat's request was abandoned, not answered.
    EXPECT_TRUE(eventually([&] { return m_api->abandoned() == 1; }));
    m_api->release(held);
    run(m_manager->stops_settled());
    const auto ops = m_api->operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "stop"), 1);
    EXPECT_EQ(ops.back(), "summary");
    // Held at its summary, the heartbeat's answer had been applied already.
    const phases_t shown = std::string_view(held) == "summary"
                               ? phases_t{k_active, k_stopped, k_stopped}
                               : phases_t{k_stopped, k_stopped};
    EXPECT_EQ(phases_of(take_snapshots(shown.size())), shown);
  }
}

// An answer that comes after a stop changed nothing, and no heartbeat starts for it.
TEST_F(UsageManagerFixture, LateAnswersAreIgnored) {
  prepared();
  m_api->clear_calls();
  m_api->hold("activate");
  auto activating = start(m_manager->activate());
  ASSERT_TRUE(eventually([&] { return m_api->operations() == calls_t{"activate"}; }));
  ASSERT_TRUE(run(m_manager->stop()));
  EXPECT_EQ(phases_of(take_snapshots(1)), phases_t{k_stopped});
  m_api->release("activate");
  ASSERT_EQ(activating.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(activating.get());
  run(m_manager->stops_settled());
  EXPECT_EQ(m_manager->snapshot().phase, k_stopped);
  EXPECT_EQ(m_clock->sleeper_count(), 0u);
  // The stop request waited for the activation's request to end.
  EXPECT_EQ(m_api->operations(), (calls_t{"activate", "summary", "stop", "summary"}));
  EXPECT_EQ(phases_of(take_snapshots(2)), (phases_t{k_stopped, k_stopped}));
  EXPECT_FALSE(m_manager->tts_proof());

  // An answer applied under an old generation changes nothing and publishes nothing.
  const auto shown = m_manager->snapshot();
  EXPECT_TRUE(m_manager->apply_operation(answer_with("active", false, true), 0));
  EXPECT_EQ(m_manager->snapshot(), shown);
  EXPECT_TRUE(take_snapshots(0).empty());
}

TEST_F(UsageManagerFixture, ProofsByPhase) {
  const auto tts_message = [&] {
    auto proof = m_manager->tts_proof();
    return proof ? std::string("proof ") + std::string(proof->expose()) : proof.error().message;
  };
  EXPECT_EQ(m_manager->take_bootstrap_proof().error(), lease_not_prepared());
  EXPECT_EQ(tts_message(), "TTS requires an active usage lease");
  prepared();
  EXPECT_EQ(tts_message(), "TTS requires an active usage lease");
  auto taken = m_manager->take_bootstrap_proof();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->lease_id, "lease-1");
  EXPECT_EQ(taken->proof.expose(), "bp-sEcReT-1");
  EXPECT_EQ(m_manager->take_bootstrap_proof().error(), proof_unavailable());

  ASSERT_TRUE(run(m_manager->activate()));
  EXPECT_EQ(tts_message(), "proof tts-sEcReT-1");
  EXPECT_EQ(tts_message(), "proof tts-sEcReT-1");
  heartbeat(2, true);
  EXPECT_EQ(tts_message(), "proof tts-sEcReT-2");
  m_api->script("heartbeat", k_network);
  heartbeat(1, true);
  EXPECT_EQ(tts_message(), "TTS requires an active usage lease");
  heartbeat(2, true);
  EXPECT_EQ(tts_message(), "proof tts-sEcReT-3");
  m_api->script("heartbeat", answer_with("active", false, false));
  heartbeat(1, true);
  EXPECT_EQ(tts_message(), "TTS requires an active usage lease");
  ASSERT_TRUE(run(m_manager->stop()));
  EXPECT_EQ(tts_message(), "TTS requires an active usage lease");
  EXPECT_EQ(m_manager->take_bootstrap_proof().error(), proof_unavailable());

  // A prepare that never got to the connection leaves its proof for the next take only.
  run(m_manager->stops_settled());
  prepared();
  ASSERT_TRUE(run(m_manager->stop()));
  EXPECT_EQ(m_manager->take_bootstrap_proof().error(), proof_unavailable());
}

TEST_F(UsageManagerFixture, TheDeviceIsCheckedBeforeAnyRequest) {
  const struct {
    const char* why;
    std::function<void(quillora::testing::fake_device_session&)> device;
    std::string code;
    std::string message;
  } rows[] = {
      {"signed out", [](auto& d) { d.sign_out(); }, "authentication_required",
       "Desktop device authentication is required"},
      {"the token request fails",
       [](auto& d) { d.fail_with(EdgeError::with_status(503, "network_error", "Refresh failed")); },
       "network_error", "Refresh failed"},
      {"no device id", [](auto& d) { d.set_device_id(std::nullopt); }, "authentication_required",
       "Authenticated device ID is required"},
      {"a device id that is no UUID", [](auto& d) { d.set_device_id("dev-1-abcdef12"); },
       "invalid_device_id", "Authenticated device ID must be a UUID"},
      {"a UUID with one digit too few",
       [](auto& d) { d.set_device_id("5d2c8e1a-3f4b-4a6c-9d7e-8f0a1b2c3d4"); }, "invalid_device_id",
       "Authenticated device ID must be a UUID"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    settle();
    renew();
    row.device(*m_device);
    auto refused = run(m_manager->prepare());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EdgeError::create(row.code, row.message));
    EXPECT_TRUE(m_api->calls().empty());
    EXPECT_TRUE(take_snapshots(0).empty());
  }
  // Every standard form is accepted and sent as the device session gave it.
  for (const char* id :
       {"5D2C8E1A3F4B4A6C9D7E8F0A1B2C3D4E", "{5d2c8e1a-3f4b-4a6c-9d7e-8f0a1b2c3d4e}",
        "urn:uuid:5d2c8e1a-3f4b-4a6c-9d7e-8f0a1b2c3d4e"}) {
    settle();
    renew();
    m_device->set_device_id(std::string(id));
    ASSERT_TRUE(run(m_manager->prepare())) << id;
    ASSERT_FALSE(m_api->calls().empty());
    EXPECT_EQ(m_api->calls().front().device_id, id);
    EXPECT_EQ(m_api->calls().front().token, k_token);
  }
}

// A request refused with 401 makes the device session forget the token it carried, but not a
// newer one it got meanwhile. Nothing is retried.
TEST_F(UsageManagerFixture, A401ForgetsTheTokenItCarriedOnly) {
  active();
  m_api->script("heartbeat", EdgeError::with_status(401, "invalid_token", "No"));
  heartbeat(1, false);
  auto token = run(m_device->access_token());
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->has_value());

  settle();
  renew();
  active();
  m_api->hold("heartbeat");
  m_api->script("heartbeat", EdgeError::with_status(401, "invalid_token", "No"));
  ASSERT_TRUE(heartbeat_sleeping());
  m_clock->advance(k_heartbeat_interval);
  ASSERT_TRUE(eventually([&] { return m_api->operations() == calls_t{"heartbeat"}; }));
  m_device->sign_in("at-sEcReT-2");
  m_api->release("heartbeat");
  ASSERT_TRUE(eventually([&] { return m_manager->snapshot().phase == k_stopped; }));
  token = run(m_device->access_token());
  ASSERT_TRUE(token && token->has_value());
  EXPECT_EQ((*token)->expose(), "at-sEcReT-2");

  // The same for a prepare and a summary.
  m_api->script_prepare(EdgeError::with_status(401, "invalid_token", "No"));
  EXPECT_EQ(run(m_manager->prepare()).error().status, 401);
  EXPECT_FALSE(run(m_device->access_token())->has_value());
  m_device->sign_in("at-sEcReT-3");
  m_api->script_summary(EdgeError::with_status(401, "invalid_token", "No"));
  EXPECT_EQ(run(m_manager->refresh_summary()).error().status, 401);
  EXPECT_FALSE(run(m_device->access_token())->has_value());
}

TEST_F(UsageManagerFixture, TheSummaryChangesOnlyTheRemainingSeconds) {
  EXPECT_EQ(m_manager->snapshot(), UsageSnapshot{});
  auto second = m_manager->subscribe();
  active();
  const auto before = m_manager->snapshot();
  EXPECT_EQ(before.remaining_seconds, 3600u);

  m_api->script_summary(k_network);
  EXPECT_EQ(run(m_manager->refresh_summary()).error(), k_network);
  EXPECT_EQ(m_manager->snapshot(), before);
  EXPECT_TRUE(take_snapshots(0).empty());

  // Published also when the value did not change.
  EXPECT_EQ(run(m_manager->refresh_summary()).value(), 3600u);
  m_api->script_summary(UsageSummary{UsageSummaryWire{42, 0, 1}});
  EXPECT_EQ(run(m_manager->refresh_summary()).value(), 42u);
  auto shown = take_snapshots(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], before);
  auto expected = before;
  expected.remaining_seconds = 42;
  EXPECT_EQ(shown[1], expected);

  // A second subscriber saw every snapshot too: the prepare's two, the activation's two, these.
  std::vector<UsageSnapshot> seen;
  for (int i = 0; i < 6; ++i) {
    auto next = run(second.recv());
    ASSERT_TRUE(next);
    seen.push_back(*next);
  }
  EXPECT_EQ(phases_of(seen),
            (phases_t{k_prepared, k_prepared, k_active, k_active, k_active, k_active}));
}

}  // namespace
}  // namespace quillora::usage::testing_support
