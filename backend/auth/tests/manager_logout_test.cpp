// The desktop logout in virtual time, by what it finds and what the server and the store answer;
// and the handle over the real manager: a logout after a start whose refresh the server holds,
// and a start whose command was abandoned.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/desktop_auth_handle.hpp"
#include "backend/auth/desktop_auth_runtime.hpp"
#include "backend/auth/tests/manager_fixture.hpp"
#include "backend/runtime/spawn.hpp"

namespace quillora::auth::testing_support {
namespace {

using credentials::credential_error;
using credentials::memory_store;
using quillora::testing::relay_response;

class ManagerLogoutTest : public ManagerFixture {
 protected:
  void sign_in_by_start() {
    (void)stored_session();
    ASSERT_TRUE(run(manager().start()));
    ASSERT_EQ(status(), "signedIn");
  }
};

TEST_F(ManagerLogoutTest, ASignedInDesktopEndsItsSessionHereAndAtTheServer) {
  sign_in_by_start();
  const auto epoch = manager().session_epoch_for_test();
  const auto registration = manager().registration_for_test();
  ASSERT_TRUE(run(manager().logout()));
  EXPECT_EQ(status(), "signedOut");
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_FALSE(manager().has_session_for_test());
  EXPECT_EQ(manager().session_epoch_for_test(), epoch + 1);
  EXPECT_EQ(manager().registration_for_test(), registration);
  EXPECT_TRUE(m_fake->sessions().at(0).ended);
  EXPECT_EQ(count_requests("DELETE sessions/current"), 1u);
  EXPECT_EQ(m_fake->signature_failures(), std::vector<std::string>{});
}

TEST_F(ManagerLogoutTest, WithNothingToTellTheServerItSignsOutLocally) {
  // No token stored.
  EXPECT_TRUE(run(manager().logout()));
  EXPECT_EQ(status(), "signedOut");
  // A token, but no registration kept.
  store_token("drt_sEcReT_left_from_an_earlier_run");
  EXPECT_TRUE(run(manager().logout()));
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_EQ(m_fake->request_count(), 0u);
}

TEST_F(ManagerLogoutTest, ARefusedOrUnreachableServerStillSignsOutLocally) {
  relay_response dropped;
  dropped.drop_without_answer = true;
  struct logout_case {
    std::string name;
    relay_response answer;
    DesktopAuthError error;
  };
  const std::vector<logout_case> cases = {
      {"unreachable", dropped, DesktopAuthError::network_unavailable()},
      {"200 instead of 204", json_response(200, "{}"), DesktopAuthError::invalid_response()},
      {"refused", json_response(409, ""), desktop_error_from_status(409)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manager.reset();
    sign_in_by_start();
    m_fake->script("DELETE", "sessions/current", c.answer);
    EXPECT_EQ(run(manager().logout()).error(), c.error);
    EXPECT_EQ(status(), "signedOut");
    EXPECT_FALSE(stored_token().has_value());
    EXPECT_FALSE(manager().has_session_for_test());
  }
}

TEST_F(ManagerLogoutTest, ARefusedDeleteShowsTheStorageFailure) {
  sign_in_by_start();
  m_backend->fail(memory_store::operation::remove, credential_error::platform_failure("locked"));
  EXPECT_EQ(run(manager().logout()).error(), DesktopAuthError::credential_storage_failed());
  EXPECT_EQ(manager().snapshot(), failed_with(DesktopAuthError::credential_storage_failed()));
  EXPECT_FALSE(manager().has_session_for_test());
  EXPECT_TRUE(stored_token().has_value());
  m_backend->clear_failures();
}

TEST_F(ManagerLogoutTest, AnUnreadableStoreSendsNothingAndSignsOut) {
  sign_in_by_start();
  const auto before = m_fake->request_count();
  m_backend->fail(memory_store::operation::read, credential_error::platform_failure("locked"));
  EXPECT_EQ(run(manager().logout()).error(), DesktopAuthError::credential_storage_failed());
  EXPECT_EQ(m_fake->request_count(), before);
  EXPECT_EQ(status(), "signedOut");
  m_backend->clear_failures();
}

TEST_F(ManagerLogoutTest, ALogoutDuringAPairingWaitsForItsPollTask) {
  ASSERT_TRUE(run(manager().create_pairing()));
  ASSERT_TRUE(wait_for_poll_sleep());
  auto logout = start_superseding(manager().logout());
  EXPECT_EQ(logout.wait_for(50ms), std::future_status::timeout);
  m_clock.advance(k_pairing_poll_interval);
  EXPECT_TRUE(logout.get());
  EXPECT_EQ(status(), "signedOut");
  EXPECT_EQ(count_requests("GET pairings/" + m_fake->pairings().at(0).id), 0u);
}

// A pairing whose task ended with an error of its own: the logout shows it, then signs out, and
// reports it.
TEST_F(ManagerLogoutTest, ALogoutCollectsTheErrorOfAnEndedPairing) {
  ASSERT_TRUE(run(manager().create_pairing()));
  m_backend->fail(memory_store::operation::write, credential_error::platform_failure("full"), 1);
  advance_polls(3);
  ASSERT_TRUE(wait_for_status("failed"));
  EXPECT_EQ(run(manager().logout()).error(), DesktopAuthError::credential_storage_failed());
  EXPECT_EQ(status(), "signedOut");
}

// A pairing created while the logout tells the server: the logout then publishes nothing, and the
// token that pairing stores stays. (The start leaves a session and "failed", so that the create
// may run once the logout has cleared the session.)
TEST_F(ManagerLogoutTest, APairingCreatedDuringTheLogoutKeepsItsToken) {
  (void)stored_session();
  m_fake->script("GET", "entitlements", json_response(503, ""));
  ASSERT_FALSE(run(manager().start()));
  ASSERT_TRUE(manager().has_session_for_test());
  m_fake->hold("DELETE", "sessions/current");
  auto logout = start(manager().logout());
  ASSERT_TRUE(m_fake->wait_held(10s));
  ASSERT_TRUE(run(manager().create_pairing()));
  // Beside the poll task sleeps the held request's limit. The exchange follows the third poll; its
  // token write waits for the logout's locks.
  advance_polls(3, 2);
  m_fake->release_held();
  EXPECT_TRUE(logout.get());
  ASSERT_TRUE(wait_for_status("signedIn"));
  const auto sessions = m_fake->sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].ended);
  EXPECT_TRUE(stored_token() == sessions[1].refresh_token);
}

class HandleOverManagerTest : public ManagerFixture {
 protected:
  std::shared_ptr<DesktopAuthHandle> handle() {
    if (!m_handle) {
      (void)manager();
      m_handle = DesktopAuthHandle::available(make_desktop_auth_runtime(m_manager));
    }
    return m_handle;
  }
  std::shared_ptr<DesktopAuthHandle> m_handle;
};

// Through the handle, a logout never runs beside a start: with the start's refresh held at the
// server, the logout waits, and then sends the token the refresh rotated. (The state command reads
// its snapshot once the start is over, and the logout may have ended by then: the server's log is
// what shows the order.)
TEST_F(HandleOverManagerTest, ALogoutWaitsForTheStartAndSendsTheRotatedToken) {
  const auto original = stored_session();
  m_fake->hold("POST", "sessions/refresh");
  auto state = start(handle()->current_snapshot());
  ASSERT_TRUE(m_fake->wait_held(10s));
  auto logout = start(handle()->logout());
  EXPECT_EQ(logout.wait_for(50ms), std::future_status::timeout);
  m_fake->release_held();
  const auto seen = status_text(state.get());
  EXPECT_TRUE(seen == "signedIn" || seen == "signedOut") << seen;
  const auto out = logout.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, DesktopAuthSnapshot{DesktopSignedOut{}});
  const auto session = m_fake->sessions().at(0);
  EXPECT_TRUE(session.ended);
  EXPECT_NE(session.refresh_token, original);
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_EQ(m_fake->request_lines(),
            (std::vector<std::string>{"POST installations", "POST sessions/refresh",
                                      "GET entitlements", "DELETE sessions/current"}));
  EXPECT_EQ(m_fake->signature_failures(), std::vector<std::string>{});
}

// A command abandoned while its start waits for the server: the start runs on to the store.
TEST_F(HandleOverManagerTest, AnAbandonedCommandLeavesItsStartRunningToTheStore) {
  const auto original = stored_session();
  m_fake->hold("POST", "sessions/refresh");
  auto abandoned = runtime::spawn(m_pool.executor(), handle()->current_snapshot());
  ASSERT_TRUE(m_fake->wait_held(10s));
  abandoned.abort();
  auto join = [&abandoned]() -> boost::asio::awaitable<bool> {
    co_return (co_await abandoned.join()).cancelled();
  };
  EXPECT_TRUE(run(join()));
  m_fake->release_held();
  ASSERT_TRUE(wait_for_status("signedIn"));
  EXPECT_TRUE(stored_token() == m_fake->sessions().at(0).refresh_token);
  EXPECT_FALSE(stored_token() == original);
  // Started: the next command starts nothing.
  const auto before = m_fake->request_count();
  EXPECT_EQ(status_text(run(handle()->current_snapshot())), "signedIn");
  EXPECT_EQ(m_fake->request_count(), before);
}

}  // namespace
}  // namespace quillora::auth::testing_support
