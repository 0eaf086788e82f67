// The desktop session in virtual time: its refresh with the rotating token, callers that share
// one refresh, an expiry equal to now, a 401 that comes late, and the entitlements operation
// with its one renewal.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/tests/manager_fixture.hpp"

namespace quillora::auth::testing_support {
namespace {

using credentials::credential_error;
using credentials::memory_store;

class ManagerSessionTest : public ManagerFixture {
 protected:
  // Signed in through a start over a session the server made earlier.
  void sign_in_by_start() {
    (void)stored_session();
    ASSERT_TRUE(run(manager().start()));
    ASSERT_EQ(status(), "signedIn");
  }
  std::string current_server_token() { return m_fake->sessions().at(0).refresh_token; }
};

TEST_F(ManagerSessionTest, TwoStaleCallersShareOneRefresh) {
  sign_in_by_start();
  const auto epoch = manager().session_epoch_for_test();
  const auto refreshes = count_requests("POST sessions/refresh");
  m_fake->hold("POST", "sessions/refresh");
  auto first = start(manager().ensure_session(epoch, std::nullopt));
  ASSERT_TRUE(m_fake->wait_held(10s));
  auto second = start(manager().ensure_session(epoch, std::nullopt));
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  m_fake->release_held();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->epoch, epoch + 1);
  EXPECT_EQ(b->epoch, epoch + 1);
  EXPECT_TRUE(a->access_token == b->access_token);
  EXPECT_EQ(count_requests("POST sessions/refresh"), refreshes + 1);
  EXPECT_TRUE(stored_token() == current_server_token());
}

TEST_F(ManagerSessionTest, WithoutAStaleEpochARefreshIsAlwaysSent) {
  sign_in_by_start();
  const auto refreshes = count_requests("POST sessions/refresh");
  const auto access = run(manager().ensure_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(access);
  EXPECT_EQ(count_requests("POST sessions/refresh"), refreshes + 1);
  // A stale epoch of another session hands out the one in memory.
  const auto cached = run(manager().ensure_session(access->epoch + 100, std::nullopt));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->epoch, access->epoch);
  EXPECT_EQ(count_requests("POST sessions/refresh"), refreshes + 1);
}

TEST_F(ManagerSessionTest, RefusedRefreshesKeepOrDropAsTheTableSays) {
  struct refresh_case {
    std::string name;
    quillora::testing::relay_response answer;
    DesktopAuthError error;
    bool token_kept;
    std::string status;
  };
  quillora::testing::relay_response dropped;
  dropped.drop_without_answer = true;
  const std::vector<refresh_case> cases = {
      {"unreachable", dropped, DesktopAuthError::network_unavailable(), true, "signedIn"},
      {"expired already",
       json_response(200, R"({"accessToken":"dat_sEcReT_a","refreshToken":"drt_sEcReT_b",)"
                          R"("expiresAt":"2024-01-01T00:00:00Z",)"
                          R"("deviceId":"0b7f3c1e-5a2d-4e8f-9c6b-7a1d2e3f4a5b"})"),
       DesktopAuthError::invalid_response(), true, "signedIn"},
      {"rejected", json_response(401, ""), desktop_error_from_status(401), false, "revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manager.reset();
    sign_in_by_start();
    const auto before = stored_token();
    m_fake->script("POST", "sessions/refresh", c.answer);
    EXPECT_EQ(run(manager().ensure_session(std::nullopt, std::nullopt)).error(), c.error);
    EXPECT_EQ(stored_token().has_value(), c.token_kept);
    if (c.token_kept) {
      EXPECT_TRUE(stored_token() == before);
    }
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(manager().has_session_for_test(), c.token_kept);
  }
}

TEST_F(ManagerSessionTest, ARotatedTokenTheStoreRefusesLeavesNeitherToken) {
  sign_in_by_start();
  m_backend->fail(memory_store::operation::write, credential_error::platform_failure("full"), 1);
  EXPECT_EQ(run(manager().ensure_session(std::nullopt, std::nullopt)).error(),
            DesktopAuthError::credential_storage_failed());
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_FALSE(manager().has_session_for_test());
  EXPECT_EQ(manager().snapshot(), failed_with(DesktopAuthError::credential_storage_failed()));
}

// A 401 for a session that was replaced meanwhile changes nothing but is returned.
TEST_F(ManagerSessionTest, ALate401ChangesNothing) {
  sign_in_by_start();
  m_fake->script("POST", "sessions/refresh", json_response(401, ""));
  m_fake->hold("POST", "sessions/refresh");
  auto refresh = start(manager().ensure_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(m_fake->wait_held(10s));
  // The session is cleared meanwhile, which moves the epoch on.
  const auto before = manager().generation();
  auto logout = start(manager().logout());
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] {
    return manager().generation().first == before.first + 1 && !manager().has_session_for_test();
  }));
  const auto generation = manager().generation();
  m_fake->release_held();
  EXPECT_EQ(refresh.get().error(), desktop_error_from_status(401));
  (void)logout.get();
  // No revocation: its bump would show.
  EXPECT_EQ(manager().generation(), generation);
  EXPECT_EQ(status(), "signedOut");
}

// A logout that clears the session while an unguarded refresh waits for its answer: the answer's
// tokens are dropped and nothing is written.
TEST_F(ManagerSessionTest, ARefreshWhoseSessionWasClearedMeanwhileStoresNothing) {
  sign_in_by_start();
  m_fake->hold("POST", "sessions/refresh");
  auto refresh = start(manager().ensure_session(std::nullopt, std::nullopt));
  ASSERT_TRUE(m_fake->wait_held(10s));
  auto logout = start(manager().logout());
  ASSERT_TRUE(
      quillora::testing::poll_until(10s, [&] { return !manager().has_session_for_test(); }));
  const auto writes = m_backend->calls(memory_store::operation::write);
  m_fake->release_held();
  EXPECT_EQ(refresh.get().error(), DesktopAuthError::operation_cancelled());
  (void)logout.get();
  EXPECT_EQ(m_backend->calls(memory_store::operation::write), writes);
  // The logout then sent the token it found, which the server had rotated away: it is refused
  // there, and the desktop is signed out here all the same.
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_EQ(status(), "signedOut");
}

TEST_F(ManagerSessionTest, ASessionExpiringNowIsRenewedBeforeUse) {
  sign_in_by_start();
  const auto refreshes = count_requests("POST sessions/refresh");
  // The fake's tokens last 900 s from the time of the refresh, in whole seconds.
  m_clock.advance(899s);
  ASSERT_TRUE(run(manager().entitlements()));
  EXPECT_EQ(count_requests("POST sessions/refresh"), refreshes);
  m_clock.advance(1s);
  ASSERT_TRUE(run(manager().entitlements()));
  EXPECT_EQ(count_requests("POST sessions/refresh"), refreshes + 1);
}

TEST_F(ManagerSessionTest, EntitlementsWithoutASessionSendNothing) {
  EXPECT_EQ(run(manager().entitlements()).error(), DesktopAuthError::signed_out());
  EXPECT_EQ(m_fake->request_count(), 0u);
}

TEST_F(ManagerSessionTest, EntitlementsRenewOnceAfterA401) {
  struct entitlement_case {
    std::string name;
    std::vector<unsigned> answers;  // scripted statuses, in turn; the machine answers the rest
    std::optional<DesktopAuthError> result;
    std::size_t requests;
    std::size_t refreshes;
    std::string status;
  };
  const std::vector<entitlement_case> cases = {
      {"in memory", {}, std::nullopt, 1, 0, "signedIn"},
      {"renewed after a 401", {401}, std::nullopt, 2, 1, "signedIn"},
      {"a second 401 revokes", {401, 401}, desktop_error_from_status(401), 2, 1, "revoked"},
      {"503 at once", {503}, desktop_error_from_status(503), 1, 0, "signedIn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manager.reset();
    sign_in_by_start();
    const auto requests = count_requests("GET entitlements");
    const auto refreshes = count_requests("POST sessions/refresh");
    for (const auto status : c.answers)
      m_fake->script("GET", "entitlements", json_response(status, ""));
    auto settings = settings_on(m_clock);
    settings.account_name = "Renamed Account";
    m_fake->set_settings(settings);
    const auto device = std::get<DesktopSignedIn>(manager().snapshot().value).device_id;
    const auto got = run(manager().entitlements());
    if (c.result) {
      EXPECT_EQ(got.error(), *c.result);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->display_name, "Renamed Account");
      const auto shown = std::get<DesktopSignedIn>(manager().snapshot().value);
      EXPECT_EQ(shown.account, *got);
      EXPECT_EQ(shown.device_id, device);
    }
    EXPECT_EQ(count_requests("GET entitlements") - requests, c.requests);
    EXPECT_EQ(count_requests("POST sessions/refresh") - refreshes, c.refreshes);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(stored_token().has_value(), c.status != "revoked");
    m_fake->set_settings(settings_on(m_clock));
  }
}

TEST_F(ManagerSessionTest, EntitlementsWhoseSessionChangedMeanwhilePublishNothing) {
  sign_in_by_start();
  m_fake->hold("GET", "entitlements");
  auto read = start(manager().entitlements());
  ASSERT_TRUE(m_fake->wait_held(10s));
  // A newer session: its commit moves the epoch on.
  ASSERT_TRUE(run(manager().ensure_session(std::nullopt, std::nullopt)));
  m_fake->release_held();
  EXPECT_EQ(read.get().error(), DesktopAuthError::operation_cancelled());

  m_fake->hold("GET", "entitlements");
  read = start(manager().entitlements());
  ASSERT_TRUE(m_fake->wait_held(10s));
  ASSERT_TRUE(run(manager().logout()));
  m_fake->release_held();
  EXPECT_EQ(read.get().error(), DesktopAuthError::signed_out());
  EXPECT_EQ(status(), "signedOut");
}

TEST_F(ManagerSessionTest, CompareAndDeleteKeepsATokenThatDiffersInItsLastCharacter) {
  store_token("drt_sEcReT_abcdef");
  EXPECT_TRUE(run(
      manager().delete_refresh_token_if_equal(credentials::secret_string("drt_sEcReT_abcdeg"))));
  EXPECT_TRUE(stored_token() == std::string("drt_sEcReT_abcdef"));
  EXPECT_TRUE(run(
      manager().delete_refresh_token_if_equal(credentials::secret_string("drt_sEcReT_abcdef"))));
  EXPECT_FALSE(stored_token().has_value());
  // Deleting the absent entry succeeds; reading it is absent, not a failure.
  EXPECT_TRUE(run(manager().delete_refresh_token()));
  const auto read = run(manager().read_refresh_token());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

// Two publications before a receiver looks: it sees only the second.
TEST_F(ManagerSessionTest, AReceiverSeesTheLatestPublication) {
  auto receiver = manager().subscribe();
  EXPECT_EQ(manager().snapshot(), DesktopAuthSnapshot{});
  store_token("drt_sEcReT_unknown_to_the_server");
  (void)run(manager().start());         // publishes "revoked"
  ASSERT_TRUE(run(manager().start()));  // then "signedOut"
  auto next = [&]() -> boost::asio::awaitable<DesktopAuthSnapshot> {
    co_return (co_await receiver.changed()).value();
  };
  EXPECT_EQ(run(next()), DesktopAuthSnapshot{DesktopSignedOut{}});
}

}  // namespace
}  // namespace quillora::auth::testing_support
