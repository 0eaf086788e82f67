// Desktop pairing in virtual time: creating, polling every two seconds, exchanging an approval for
// the desktop's tokens, cancelling, and one pairing superseding another.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/installation_key.hpp"
#include "backend/auth/tests/manager_fixture.hpp"

namespace quillora::auth::testing_support {
namespace {

using credentials::credential_error;
using credentials::memory_store;
using quillora::testing::relay_response;

class ManagerPairingTest : public ManagerFixture {
 public:
  // The answer to the poll of the pairing created last, with this status.
  relay_response poll_answer(std::string_view status) {
    const auto id = m_fake->pairings().back().id;
    return json_response(200, R"({"id":")" + id +
                                  R"(","expiresAt":"2030-01-01T00:00:00Z",)"
                                  R"("status":")" +
                                  std::string(status) + R"("})");
  }
  std::string pairing_id() { return std::get<DesktopPairing>(manager().snapshot().value).id; }
};

TEST_F(ManagerPairingTest, AnApprovedPairingSignsInAfterThreePolls) {
  const auto epoch = manager().session_epoch_for_test();
  ASSERT_TRUE(run(manager().create_pairing()));
  const auto shown = std::get<DesktopPairing>(manager().snapshot().value);
  EXPECT_EQ(shown.id, m_fake->pairings().at(0).id);
  EXPECT_TRUE(shown.manual_code == m_fake->pairings().at(0).manual_code);
  EXPECT_EQ(shown.manual_code.size(), 8u);
  // Written again as whole seconds in UTC.
  EXPECT_EQ(shown.expires_at, "2024-01-01T00:05:00Z");

  // The first poll leaves two seconds after "pairing", not at once.
  ASSERT_TRUE(wait_for_poll_sleep());
  EXPECT_EQ(*m_clock.next_deadline() - m_clock.steady_now(), k_pairing_poll_interval);
  EXPECT_EQ(count_requests("GET pairings/" + shown.id), 0u);
  advance_polls(3);
  ASSERT_TRUE(wait_for_status("signedIn"));
  const auto signed_in = std::get<DesktopSignedIn>(manager().snapshot().value);
  const auto sessions = m_fake->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(signed_in.device_id, sessions[0].device_id);
  EXPECT_TRUE(stored_token() == sessions[0].refresh_token);
  EXPECT_EQ(manager().session_epoch_for_test(), epoch + 1);
  EXPECT_TRUE(manager().has_session_for_test());
  EXPECT_EQ(
      m_fake->request_lines(),
      (std::vector<std::string>{"POST installations", "POST pairings", "GET pairings/" + shown.id,
                                "GET pairings/" + shown.id, "GET pairings/" + shown.id,
                                "POST pairings/" + shown.id + "/exchange", "GET entitlements"}));
  EXPECT_EQ(m_fake->signature_failures(), std::vector<std::string>{});

  // Signed in: neither create nor cancel runs, and the counters stay.
  const auto generation = manager().generation();
  EXPECT_EQ(run(manager().create_pairing()).error(), DesktopAuthError::already_signed_in());
  EXPECT_EQ(run(manager().cancel_pairing()).error(), DesktopAuthError::already_signed_in());
  EXPECT_EQ(manager().generation(), generation);
  EXPECT_EQ(status(), "signedIn");
}

// How one poll's answer ends the pairing; none of them is retried.
TEST_F(ManagerPairingTest, EachPollOutcomeEndsThePairingAsItShould) {
  struct poll_case {
    std::string name;
    std::function<relay_response(ManagerPairingTest&)> answer;
    std::string status;
    std::optional<DesktopAuthError> failure;
  };
  auto timed_out = [](auto&) {
    relay_response r;
    r.delay_before_head = 1h;
    return r;
  };
  const std::vector<poll_case> cases = {
      {"expired", [](auto& t) { return t.poll_answer("expired"); }, "failed",
       DesktopAuthError::pairing_expired()},
      {"cancelled", [](auto& t) { return t.poll_answer("cancelled"); }, "signedOut", std::nullopt},
      {"exchanged", [](auto& t) { return t.poll_answer("exchanged"); }, "signedOut", std::nullopt},
      {"gone", [](auto&) { return json_response(404, ""); }, "failed",
       DesktopAuthError::pairing_unavailable()},
      {"another pairing's answer",
       [](auto&) {
         return json_response(200, R"({"id":"0b7f3c1e-5a2d-4e8f-9c6b-7a1d2e3f4a5b",)"
                                   R"("expiresAt":"2030-01-01T00:00:00Z","status":"pending"})");
       },
       "failed", DesktopAuthError::invalid_response()},
      {"server error", [](auto&) { return json_response(500, ""); }, "failed",
       desktop_error_from_status(500)},
      {"no answer in time", timed_out, "failed", DesktopAuthError::request_timeout()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manager.reset();
    ASSERT_TRUE(run(manager().create_pairing()));
    m_fake->script("GET", "pairings/*", c.answer(*this));
    const auto before = m_fake->request_count();
    advance_polls(1);
    if (c.name == "no answer in time") {
      ASSERT_TRUE(wait_for_sleepers(1));  // the request's limit
      m_clock.advance(k_desktop_request_limit);
    }
    ASSERT_TRUE(wait_for_status(c.status)) << manager().snapshot();
    if (c.failure) {
      EXPECT_EQ(manager().snapshot(), failed_with(*c.failure));
    }
    // Polling stopped: no sleeper is left and nothing more is sent.
    ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock.sleeper_count() == 0; }));
    EXPECT_EQ(m_fake->request_count(), before + 1);
    EXPECT_FALSE(stored_token().has_value());
  }
}

TEST_F(ManagerPairingTest, AResolvedPollIsPolledAgain) {
  ASSERT_TRUE(run(manager().create_pairing()));
  m_fake->script("GET", "pairings/*", poll_answer("resolved"));
  advance_polls(1);
  ASSERT_TRUE(wait_for_poll_sleep());
  EXPECT_EQ(status(), "pairing");
  advance_polls(3);
  EXPECT_TRUE(wait_for_status("signedIn"));
}

TEST_F(ManagerPairingTest, APairingThatEndsBeforeTheFirstPollExpiresWithoutAPoll) {
  const auto soon = utc_seconds_text(m_clock.system_now() + 1s);
  m_fake->script("POST", "pairings",
                 json_response(201, R"({"id":"0b7f3c1e-5a2d-4e8f-9c6b-7a1d2e3f4a5b",)"
                                    R"("qrPayload":"quillora://pair","manualCode":"12345678",)"
                                    R"("expiresAt":")" +
                                        soon + R"(","status":"pending"})"));
  ASSERT_TRUE(run(manager().create_pairing()));
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock.sleeper_count() == 1; }));
  EXPECT_EQ(*m_clock.next_deadline() - m_clock.steady_now(), 1s);
  m_clock.advance(1s);
  ASSERT_TRUE(wait_for_status("failed"));
  EXPECT_EQ(manager().snapshot(), failed_with(DesktopAuthError::pairing_expired()));
  EXPECT_EQ(count_requests("GET pairings/0b7f3c1e-5a2d-4e8f-9c6b-7a1d2e3f4a5b"), 0u);
}

// After an approval: what the entitlement read's outcome leaves behind.
TEST_F(ManagerPairingTest, AnApprovalWhoseEntitlementReadFailsLeavesNoTokenAndNoSession) {
  struct after_case {
    unsigned status;
    std::string snapshot;
    std::optional<DesktopAuthError> failure;
  };
  for (const after_case& c : {after_case{401, "revoked", std::nullopt},
                              after_case{503, "failed", desktop_error_from_status(503)}}) {
    SCOPED_TRACE(c.status);
    m_manager.reset();
    ASSERT_TRUE(run(manager().create_pairing()));
    m_fake->script("GET", "entitlements", json_response(c.status, ""));
    const auto generation = manager().generation();
    advance_polls(3);
    ASSERT_TRUE(wait_for_status(c.snapshot)) << manager().snapshot();
    if (c.failure) {
      EXPECT_EQ(manager().snapshot(), failed_with(*c.failure));
    }
    EXPECT_FALSE(stored_token().has_value());
    EXPECT_FALSE(manager().has_session_for_test());
    // A revocation moves the generation pair on.
    EXPECT_EQ(manager().generation().first, generation.first + (c.status == 401 ? 1 : 0));
  }
}

// The token write fails: "failed", and the next create collects the task's error once.
TEST_F(ManagerPairingTest, AFailedTokenWriteIsReportedOnceByTheNextCreate) {
  ASSERT_TRUE(run(manager().create_pairing()));
  m_backend->fail(memory_store::operation::write, credential_error::platform_failure("full"), 1);
  advance_polls(3);
  ASSERT_TRUE(wait_for_status("failed"));
  EXPECT_EQ(manager().snapshot(), failed_with(DesktopAuthError::credential_storage_failed()));
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_EQ(run(manager().create_pairing()).error(), DesktopAuthError::credential_storage_failed());
  EXPECT_EQ(manager().snapshot(), failed_with(DesktopAuthError::credential_storage_failed()));
  EXPECT_TRUE(run(manager().create_pairing()));
  EXPECT_EQ(status(), "pairing");
}

TEST_F(ManagerPairingTest, CancellingTellsTheServerAndSignsOut) {
  // Nothing pending and nothing registered: no request.
  ASSERT_TRUE(run(manager().cancel_pairing()));
  EXPECT_EQ(status(), "signedOut");
  EXPECT_EQ(m_fake->request_count(), 0u);

  ASSERT_TRUE(run(manager().create_pairing()));
  const auto id = pairing_id();
  ASSERT_TRUE(wait_for_poll_sleep());
  // The cancel waits for the superseded task, which ends at its next wake-up.
  auto cancelled = start_superseding(manager().cancel_pairing());
  ASSERT_TRUE(wait_for_poll_sleep());
  m_clock.advance(k_pairing_poll_interval);
  ASSERT_TRUE(cancelled.get());
  EXPECT_EQ(status(), "signedOut");
  EXPECT_EQ(m_fake->pairings().at(0).state, "cancelled");
  EXPECT_EQ(count_requests("GET pairings/" + id), 0u);
  EXPECT_EQ(count_requests("DELETE pairings/" + id), 1u);

  struct answer_case {
    relay_response answer;
    std::optional<DesktopAuthError> result;
  };
  const std::vector<answer_case> answers = {
      {json_response(404, ""), std::nullopt},
      // (A 204 cannot carry a body on the wire: the parser ends the answer at its head.)
      {json_response(200, "{}"), DesktopAuthError::invalid_response()},
      {json_response(503, ""), desktop_error_from_status(503)},
  };
  for (const auto& c : answers) {
    ASSERT_TRUE(run(manager().create_pairing()));
    m_fake->script("DELETE", "pairings/*", c.answer);
    auto out = start_superseding(manager().cancel_pairing());
    ASSERT_TRUE(wait_for_poll_sleep());
    m_clock.advance(k_pairing_poll_interval);
    const auto got = out.get();
    if (c.result) {
      EXPECT_EQ(got.error(), *c.result);
    } else {
      EXPECT_TRUE(got);
    }
    EXPECT_EQ(status(), "signedOut");
  }
  EXPECT_EQ(m_fake->signature_failures(), std::vector<std::string>{});
}

// A create that supersedes a polling pairing goes on within one poll interval, or within one
// request limit when a poll is in flight; the old pairing is left to expire at the server.
TEST_F(ManagerPairingTest, ACreateSupersedingAPollingPairingGoesOnSoon) {
  ASSERT_TRUE(run(manager().create_pairing()));
  const auto first = pairing_id();
  ASSERT_TRUE(wait_for_poll_sleep());
  auto second = start_superseding(manager().create_pairing());
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  m_clock.advance(k_pairing_poll_interval);
  ASSERT_TRUE(second.get());
  const auto next = pairing_id();
  EXPECT_NE(next, first);
  EXPECT_EQ(count_requests("GET pairings/" + first), 0u);

  // Now with the poll held at the server.
  m_fake->hold("GET", "pairings/*");
  ASSERT_TRUE(wait_for_poll_sleep());
  m_clock.advance(k_pairing_poll_interval);
  ASSERT_TRUE(m_fake->wait_held(10s));
  auto third = start_superseding(manager().create_pairing());
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(wait_for_sleepers(1));  // the poll's request limit
  m_clock.advance(k_desktop_request_limit);
  ASSERT_TRUE(third.get());
  EXPECT_NE(pairing_id(), next);
  EXPECT_EQ(status(), "pairing");
  m_fake->release_held();
  for (const auto& line : m_fake->request_lines())
    EXPECT_FALSE(line.starts_with("DELETE")) << line;
}

// A cancel between a create's creation request and its storing the pairing: the create ends as
// cancelled, and the cancel, finding no pairing of it, sends nothing for it.
TEST_F(ManagerPairingTest, ACancelDuringACreateCancelsIt) {
  ASSERT_TRUE(run(manager().register_installation()));
  m_fake->hold("POST", "pairings");
  auto created = start(manager().create_pairing());
  ASSERT_TRUE(m_fake->wait_held(10s));
  ASSERT_TRUE(run(manager().cancel_pairing()));
  EXPECT_EQ(status(), "signedOut");
  m_fake->release_held();
  EXPECT_EQ(created.get().error(), DesktopAuthError::operation_cancelled());
  EXPECT_EQ(status(), "signedOut");
  // The task it had spawned went at once.
  EXPECT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock.sleeper_count() == 0; }));
  for (const auto& line : m_fake->request_lines())
    EXPECT_FALSE(line.starts_with("DELETE")) << line;
}

// Creating from "failed" or "revoked" works as from "signedOut".
TEST_F(ManagerPairingTest, CreatingFromFailedOrRevokedWorks) {
  store_token("drt_sEcReT_unknown_to_the_server");
  (void)run(manager().start());
  ASSERT_EQ(status(), "revoked");
  ASSERT_TRUE(run(manager().create_pairing()));
  EXPECT_EQ(status(), "pairing");
  m_fake->script("POST", "pairings", json_response(503, ""));
  auto failing = start_superseding(manager().create_pairing());
  ASSERT_TRUE(wait_for_poll_sleep());
  m_clock.advance(k_pairing_poll_interval);
  EXPECT_EQ(failing.get().error(), desktop_error_from_status(503));
  EXPECT_EQ(manager().snapshot(), failed_with(desktop_error_from_status(503)));
  ASSERT_TRUE(run(manager().create_pairing()));
  EXPECT_EQ(status(), "pairing");
}

// Dropping the manager ends its poll task at the next wake-up, publishing nothing.
TEST_F(ManagerPairingTest, DroppingTheManagerEndsItsPollTask) {
  ASSERT_TRUE(run(manager().create_pairing()));
  ASSERT_TRUE(wait_for_poll_sleep());
  const auto before = m_fake->request_count();
  m_manager.reset();
  m_clock.advance(k_pairing_poll_interval);
  EXPECT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock.sleeper_count() == 0; }));
  EXPECT_EQ(m_fake->request_count(), before);
}

}  // namespace
}  // namespace quillora::auth::testing_support
