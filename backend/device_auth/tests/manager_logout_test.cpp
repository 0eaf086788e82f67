/*
 * Checks how DeviceAuthManager leaves a session, by signing out or by cancelling a pending
 * authorization. Each sign-out case prepares a cached token, a stored record and a store fault,
 * runs one logout, and compares the answer, the record left behind and the request sent. The local
 * state ends signed out in all of them, even where the store or the service fails. The cancel
 * tests begin a real pending login first, then check that its poll task is gone and whether the
 * service was told.
 */
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/device_auth/manager.hpp"
#include "backend/device_auth/tests/manager_fixture.hpp"

namespace quillora::device_auth::manager_testing {
namespace {

using credentials::credential_error;
using credentials::memory_store;

// One sign-out: what is stored and cached before, how the store behaves, and what it leaves.
struct logout_case {
  std::string name{};
  std::optional<CredentialRecord> before{};
  // When set, the test first signs in through a refresh, so that "at-1" is at hand for the logout
  // request.
  bool token_cached = false;
  // Scripted answer to the logout request; none where no request is expected.
  std::optional<boost::system::result<boost::json::value, EdgeError>> logout_answer{};
  enum class store_fault {
    none,
    read_fails,
    changes_once,
    changes_always
  } fault = store_fault::none;
  // Expected code and message. An empty message means that the text is not compared.
  std::optional<std::pair<std::string, std::string>> error{};  // else answers "signed_out"
  // Record expected afterwards. It is not compared for changes_always, where the record left
  // depends on how often the store was read.
  std::optional<CredentialRecord> after{};
  bool logout_sent = false;

  friend void PrintTo(const logout_case& c, std::ostream* os) { *os << c.name; }
};

class LogoutTest : public ManagerFixture, public ::testing::WithParamInterface<logout_case> {};

std::vector<logout_case> logout_cases() {
  using fault = logout_case::store_fault;
  // Success with a JSON null as its body.
  const auto ok = boost::system::result<boost::json::value, EdgeError>(boost::json::value());
  std::vector<logout_case> cases;
  cases.push_back({.name = "ActiveWithToken",
                   .before = active("dev-1", "rc-2"),
                   .token_cached = true,
                   .logout_answer = ok,
                   .after = tombstone("dev-1"),
                   .logout_sent = true});
  // The logout request needs an access token. Without a cached one the device is signed out
  // locally, and no refresh is made just to get one.
  cases.push_back({.name = "ActiveWithoutTokenSendsNothing",
                   .before = active("dev-1", "rc-2"),
                   .after = tombstone("dev-1")});
  // The request depends on the cached token, not on the stored record; with nothing stored, no
  // tombstone is created.
  cases.push_back({.name = "NothingStoredStillSendsTheLogout",
                   .token_cached = true,
                   .logout_answer = ok,
                   .logout_sent = true});
  cases.push_back({.name = "TombstoneIsNotWrittenAgain",
                   .before = tombstone("dev-0"),
                   .token_cached = true,
                   .logout_answer = ok,
                   .after = tombstone("dev-0"),
                   .logout_sent = true});
  // The service's refusal is not passed on: the caller still gets the signed-out state and the
  // record still becomes a tombstone.
  cases.push_back({.name = "RefusedLogoutStillSignsOut",
                   .before = active("dev-1", "rc-2"),
                   .token_cached = true,
                   .logout_answer = refused(401, "unauthorized"),
                   .after = tombstone("dev-1"),
                   .logout_sent = true});
  cases.push_back({.name = "UnreachableLogoutStillSignsOut",
                   .before = active("dev-1", "rc-2"),
                   .token_cached = true,
                   .logout_answer = network_error(),
                   .after = tombstone("dev-1"),
                   .logout_sent = true});
  // A store failure, unlike a service failure, is answered as an error. It also holds back the
  // logout request although a token is cached, and the active record stays in place.
  cases.push_back({.name = "StoreReadFailsSendsNothing",
                   .before = active("dev-1", "rc-2"),
                   .token_cached = true,
                   .fault = fault::read_fails,
                   .error = std::pair<std::string, std::string>{"credential_store_error", ""},
                   .after = active("dev-1", "rc-2")});
  // The record changes once between load and swap: the newer one is tombstoned, under its id.
  cases.push_back({.name = "RecordChangedOnceTombstonesTheNewerRecord",
                   .before = active("dev-1", "rc-2"),
                   .fault = fault::changes_once,
                   .after = tombstone("dev-other-1")});
  cases.push_back({.name = "RecordChangingOnEveryReadGivesUpAfterThreeAttempts",
                   .before = active("dev-1", "rc-2"),
                   .token_cached = true,
                   .fault = fault::changes_always,
                   .error = std::pair<std::string, std::string>{
                       "credential_conflict", "Device credential changed during sign-out"}});
  return cases;
}

TEST_P(LogoutTest, TombstonesAndAsksTheServiceAsTheCaseSays) {
  const logout_case& c = GetParam();
  if (c.token_cached) {
    sign_in_by_refresh("at-1");
  }
  // Comes after the sign-in, so that the case's record replaces whatever the sign-in left in the
  // store.
  put(c.before);
  if (c.logout_answer) {
    m_api->script_logout({*c.logout_answer});
  }
  // Faults are set up last; earlier, the sign-in or the put above could have run into them.
  switch (c.fault) {
    case logout_case::store_fault::none:
      break;
    case logout_case::store_fault::read_fails:
      m_backend->fail(memory_store::operation::read, credential_error::platform_failure("bus"), 1);
      break;
    case logout_case::store_fault::changes_once:
      // The flag lives in the hook, so the first read alone swaps in the other record and the
      // retry then finds a stable one.
      m_backend->set_read_hook([done = false](std::string_view, std::string_view,
                                              std::optional<std::string>& bytes) mutable {
        if (!done) {
          done = true;
          bytes = std::string(
              write_credential_record(active("dev-other-1", "rc-other")).value().expose());
        }
      });
      break;
    case logout_case::store_fault::changes_always:
      change_record_on_every_read();
      break;
  }
  // Taken after the setup, which may itself have changed the generation and written records.
  const auto generation = m_manager->generation();
  const auto writes = m_backend->calls(memory_store::operation::write);

  const auto result = run(m_manager->logout());
  m_backend->set_read_hook({});

  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.error->first);
    if (!c.error->second.empty()) {
      EXPECT_EQ(result.error().message, c.error->second);
    }
  } else {
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(*result, signed_out());
  }
  // Three refused swaps must write nothing, so the write count stays put and the record is still
  // not a tombstone.
  if (c.fault == logout_case::store_fault::changes_always) {
    EXPECT_EQ(m_backend->calls(memory_store::operation::write), writes);
    EXPECT_NE(stored()->state, CredentialState::tombstone);
  } else {
    EXPECT_EQ(stored(), c.after);
  }
  // Reset in every case, the error ones included.
  EXPECT_EQ(m_manager->generation(), generation + 1);
  EXPECT_EQ(m_manager->snapshot(), signed_out());
  EXPECT_EQ(m_api->count(api_call::logout), c.logout_sent ? 1U : 0U);
  if (c.logout_sent) {
    // The token sent is the one cached before the sign-out, although the manager has dropped its
    // state by the time this is checked. The idempotency key's value is not fixed by the test, so
    // its length is compared.
    const auto last = m_api->calls().back();
    EXPECT_EQ(last.secret, secret("at-1"));
    EXPECT_EQ(last.idempotency_key.size(), 36U);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LogoutTest, ::testing::ValuesIn(logout_cases()),
                         [](const auto& info) { return info.param.name; });

class CancelTest : public ManagerFixture {
 protected:
  void begin_pending() {
    m_api->script_create({challenge("ch-1", "2024-01-01T00:10:00Z")});
    // A failed ASSERT in here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(run(m_manager->begin_login("inst-1", "Desk", "windows", "1.2.3")));
    ASSERT_TRUE(sleepers(1));
  }
  // No poll goes out after the task's next due time.
  void expect_polling_over() {
    // The first poll would have been due at 2 s. The challenge lasts 10 min, so the silence cannot
    // come from its expiry. The count of 0 holds because these tests do not move the clock before
    // this point.
    m_clock.advance(10s);
    EXPECT_EQ(m_clock.sleeper_count(), 0U);
    EXPECT_EQ(m_api->count(api_call::challenge_status), 0U);
  }
};

TEST_F(CancelTest, PendingChallengeIsCancelledAtTheServiceAndPollingStops) {
  begin_pending();
  m_api->script_cancel({boost::json::value()});
  EXPECT_EQ(run(m_manager->cancel_login()).value(), signed_out());
  const auto last = m_api->calls().back();
  EXPECT_EQ(last.op, api_call::cancel_challenge);
  EXPECT_EQ(last.id, "ch-1");
  // The cancel request carries the same secret as the status polls.
  EXPECT_EQ(last.secret, secret("poll"));
  EXPECT_EQ(last.idempotency_key.size(), 36U);
  expect_polling_over();
}

TEST_F(CancelTest, WithoutChallengeSendsNothing) {
  EXPECT_EQ(run(m_manager->cancel_login()).value(), signed_out());
  EXPECT_TRUE(m_api->calls().empty());
}

TEST_F(CancelTest, FailedCancelIsAnsweredAndTheResetStays) {
  begin_pending();
  m_api->script_cancel({network_error()});
  // The error reaches the caller, but the pending login is not brought back: state and polling
  // stay ended.
  EXPECT_EQ(run(m_manager->cancel_login()).error(), network_error());
  EXPECT_EQ(m_manager->snapshot(), signed_out());
  expect_polling_over();
}

TEST_F(CancelTest, SignOutDuringAuthorizationForgetsTheChallengeWithoutCancelling) {
  begin_pending();
  // Nothing is stored and no token is cached here, so the sign-out has no request to send and just
  // drops the pending login.
  EXPECT_EQ(run(m_manager->logout()).value(), signed_out());
  EXPECT_EQ(m_api->count(api_call::cancel_challenge), 0U);
  expect_polling_over();
  // Nothing left to cancel either.
  EXPECT_EQ(run(m_manager->cancel_login()).value(), signed_out());
  EXPECT_EQ(m_api->count(api_call::cancel_challenge), 0U);
}

}  // namespace
}  // namespace quillora::device_auth::manager_testing
