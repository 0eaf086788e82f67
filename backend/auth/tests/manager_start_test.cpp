// The start of the desktop auth manager: what it publishes, returns, leaves in the session and
// leaves in the store, for each way it can end; and the registration it sends each time.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/tests/manager_fixture.hpp"

namespace quillora::auth::testing_support {
namespace {

using credentials::credential_error;
using credentials::memory_store;
using quillora::testing::relay_response;

// What the store must hold once the start has ended: no token, the very text put there before it,
// or the new one the server issued during the refresh.
enum class stored { none, original, rotated };

// One row of the table. The defaults describe a start that had a token and left it alone, so a row
// names only what differs: a row without a token expectation demands that the original is still
// stored.
struct start_case {
  std::string name;
  bool token_stored = true;
  // Runs after the original token has been stored and before the start, so a store fault set here
  // cannot hit the seeding, and a token stored here replaces the original.
  std::function<void(ManagerFixture&, quillora::testing::fake_desktop_api&, memory_store&)> setup{};
  std::optional<DesktopAuthError> result{};  // none: success
  std::string status;
  // Stays empty for rows that end signed in, signed out or revoked; for those only the status text
  // is compared.
  std::optional<DesktopAuthError> failure{};  // the failed snapshot's error
  stored token = stored::original;
  bool session = false;
  std::vector<std::string> requests;
};

void PrintTo(const start_case& c, std::ostream* os) {
  *os << c.name;
}

// A connection that ends with no answer at all, which the manager must report as
// network_unavailable rather than as an HTTP status error.
relay_response dropped() {
  relay_response r;
  r.drop_without_answer = true;
  return r;
}

class ManagerStartTest : public ManagerFixture, public ::testing::WithParamInterface<start_case> {};

TEST_P(ManagerStartTest, EndsAsTheTableSays) {
  const auto& c = GetParam();
  // Stays empty when the row stores no token; such a row has to expect stored::none, because there
  // is no original to compare with.
  std::string original;
  if (c.token_stored)
    original = stored_session();
  if (c.setup)
    c.setup(*this, *m_fake, *m_backend);
  // Read before the start, so that the checks below measure only the step the start itself makes.
  const auto epoch = manager().session_epoch_for_test();

  const auto result = run(manager().start());
  // Store faults stay in force until cleared, and stored_token() below reads the same back end.
  // Without this, store_unreadable would fail in the check instead of in the start.
  m_backend->clear_failures();
  if (c.result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.result);
  } else {
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // success.
    EXPECT_TRUE(result) << result.error();
  }
  EXPECT_EQ(status(), c.status);
  if (c.failure) {
    EXPECT_EQ(manager().snapshot(), failed_with(*c.failure));
  }
  EXPECT_EQ(manager().has_session_for_test(), c.session);
  switch (c.token) {
    case stored::none:
      EXPECT_FALSE(stored_token().has_value());
      break;
    case stored::original:
      // Comparing inside EXPECT_TRUE keeps both token values out of the failure message, which
      // EXPECT_EQ would print.
      EXPECT_TRUE(stored_token() == original);
      break;
    case stored::rotated: {
      const auto sessions = m_fake->sessions();
      // Fatal, because the lines below index the first session.
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_TRUE(stored_token() == sessions[0].refresh_token);
      // Matching the server is not enough: without this check, a refresh that handed back the same
      // token would pass as a rotation.
      EXPECT_NE(sessions[0].refresh_token, original);
      break;
    }
  }
  if (c.status == "signedIn") {
    // std::get throws if the snapshot holds another alternative, so a status text that disagrees
    // with the value also fails the test.
    const auto signed_in = std::get<DesktopSignedIn>(manager().snapshot().value);
    EXPECT_EQ(signed_in.device_id, m_fake->sessions().at(0).device_id);
    EXPECT_EQ(signed_in.account.display_name, "Test Account");
    EXPECT_EQ(signed_in.account.source.id, "3f0c2a7e-6b1d-4c59-9e8a-1d2b3c4d5e6f");
    // Signing in moves the epoch by exactly one; a start that bumped it twice, say once for the
    // refresh and once for the entitlements, would fail here.
    EXPECT_EQ(manager().session_epoch_for_test(), epoch + 1);
  }
  // Signing out for want of a token counts as a session change too. The epoch is not checked for
  // the rows that end in an error.
  if (c.name == "no_token_stored") {
    EXPECT_EQ(manager().session_epoch_for_test(), epoch + 1);
  }
  // The whole list is compared in order, so a retry, an extra call or a call made after the
  // failing step fails the row.
  EXPECT_EQ(m_fake->request_lines(), c.requests);
  EXPECT_EQ(m_fake->signature_failures(), std::vector<std::string>{});
}

// The three lists are prefixes of one sequence: register, refresh, entitlements. A row's list
// therefore shows where its start stopped; k_refresh, for example, means that entitlements were
// never asked for.
const std::vector<std::string> k_register = {"POST installations"};
const std::vector<std::string> k_refresh = {"POST installations", "POST sessions/refresh"};
const std::vector<std::string> k_all = {"POST installations", "POST sessions/refresh",
                                        "GET entitlements"};

std::vector<start_case> start_cases() {
  std::vector<start_case> cases;
  cases.push_back({.name = "signed_in",
                   .status = "signedIn",
                   .token = stored::rotated,
                   .session = true,
                   .requests = k_all});
  // Having no token is not an error: the start returns success, ends signed out and sends no
  // refresh, but it still registers the installation.
  cases.push_back({.name = "no_token_stored",
                   .token_stored = false,
                   .status = "signedOut",
                   .token = stored::none,
                   .requests = k_register});
  cases.push_back(
      {.name = "registration_with_another_fingerprint",
       .setup =
           [](auto&, auto& fake, auto&) {
             // The answer is a 200, so it is the body that makes the start fail. It stops before
             // the refresh, and the stored token is left as it was.
             fake.script("", "installations",
                         json_response(
                             200, R"({"id":"0b7f3c1e-5a2d-4e8f-9c6b-7a1d2e3f4a5b",)"
                                  R"("fingerprint":"2SmKENGwc1g33EvYXaxkGw887yekfl1TpU8vP1svz_o",)"
                                  R"("displayName":"Test Desktop"})"));
           },
       .result = DesktopAuthError::invalid_response(),
       .status = "failed",
       .failure = DesktopAuthError::invalid_response(),
       .requests = k_register});
  // The registration is expected in the request list although reads fail, so the token is read
  // only after registering. An unreadable store must not be taken for an empty one, which would
  // end signed out.
  cases.push_back({.name = "store_unreadable",
                   .setup =
                       [](auto&, auto&, memory_store& backend) {
                         backend.fail(memory_store::operation::read,
                                      credential_error::platform_failure("locked"));
                       },
                   .result = DesktopAuthError::credential_storage_failed(),
                   .status = "failed",
                   .failure = DesktopAuthError::credential_storage_failed(),
                   .requests = k_register});
  // With no answer, nothing says that the token is bad, so it stays stored for a later attempt.
  cases.push_back(
      {.name = "refresh_unreachable",
       .setup = [](auto&, auto& fake, auto&) { fake.script("", "sessions/refresh", dropped()); },
       .result = DesktopAuthError::network_unavailable(),
       .status = "failed",
       .failure = DesktopAuthError::network_unavailable(),
       .requests = k_refresh});
  // The setup overwrites the valid token with one the server does not know. The start then returns
  // operation_cancelled while the status says revoked, and the token is removed.
  cases.push_back({.name = "refresh_rejected",
                   .setup = [](ManagerFixture& f, auto&,
                               auto&) { f.store_token("drt_sEcReT_unknown_to_the_server"); },
                   .result = DesktopAuthError::operation_cancelled(),
                   .status = "revoked",
                   .token = stored::none,
                   .requests = k_refresh});
  // The server has already rotated the token when the write fails, so the old one must not remain:
  // the store ends empty, no session is kept and entitlements are not requested.
  cases.push_back({.name = "rotated_token_refused_by_the_store",
                   .setup =
                       [](auto&, auto&, memory_store& backend) {
                         backend.fail(memory_store::operation::write,
                                      credential_error::platform_failure("full"), 1);
                       },
                   .result = DesktopAuthError::credential_storage_failed(),
                   .status = "failed",
                   .failure = DesktopAuthError::credential_storage_failed(),
                   .token = stored::none,
                   .requests = k_refresh});
  // A 401 after a successful refresh still revokes: the token rotated moments earlier is removed
  // and the session dropped.
  cases.push_back({.name = "entitlements_rejected",
                   .setup = [](auto&, auto& fake,
                               auto&) { fake.script("", "entitlements", json_response(401, "")); },
                   .result = desktop_error_from_status(401),
                   .status = "revoked",
                   .token = stored::none,
                   .requests = k_all});
  // Unlike the 401, a 503 says nothing against the session. This is the one failed row that keeps
  // both the session and the rotated token.
  cases.push_back({.name = "entitlements_unavailable",
                   .setup = [](auto&, auto& fake,
                               auto&) { fake.script("", "entitlements", json_response(503, "")); },
                   .result = desktop_error_from_status(503),
                   .status = "failed",
                   .failure = desktop_error_from_status(503),
                   .token = stored::rotated,
                   .session = true,
                   .requests = k_all});
  return cases;
}

// The row's name becomes the last part of the test's name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, ManagerStartTest, ::testing::ValuesIn(start_cases()),
                         [](const auto& info) { return info.param.name; });

class ManagerStartAgainTest : public ManagerFixture {};

// After a revocation, the next start finds no token and signs out; after a failed refresh the
// kept token lets the next one succeed.
TEST_F(ManagerStartAgainTest, ASecondStartPicksUpWhereTheFirstLeft) {
  store_token("drt_sEcReT_unknown_to_the_server");
  EXPECT_EQ(run(manager().start()).error(), DesktopAuthError::operation_cancelled());
  EXPECT_EQ(status(), "revoked");
  // The revocation removed the token, so this start takes the path of no_token_stored: success,
  // but signed out.
  EXPECT_TRUE(run(manager().start()));
  EXPECT_EQ(status(), "signedOut");

  (void)stored_session();
  // The drop serves one refresh only; the start after it reaches the server again with the token
  // that was kept.
  m_fake->script("", "sessions/refresh", dropped());
  EXPECT_EQ(run(manager().start()).error(), DesktopAuthError::network_unavailable());
  EXPECT_TRUE(run(manager().start()));
  EXPECT_EQ(status(), "signedIn");
  // Every start registered again, and the server kept one installation for the one key.
  EXPECT_EQ(count_requests("POST installations"), 4u);
  // Four starts, ending revoked, signed out, failed and signed in, registered four times, yet
  // there must be one installation, whose id the manager holds.
  ASSERT_EQ(m_fake->installations().size(), 1u);
  EXPECT_EQ(manager().registration_for_test()->id, m_fake->installations()[0].id);
}

// A failed registration keeps the one before it.
TEST_F(ManagerStartAgainTest, AFailedRegistrationKeepsTheEarlierOne) {
  const auto first = run(manager().register_installation());
  ASSERT_TRUE(first);
  // The first registration succeeded, so the manager already holds a value that this 503 could
  // wrongly clear or replace.
  m_fake->script("", "installations", json_response(503, ""));
  EXPECT_EQ(run(manager().register_installation()).error(), desktop_error_from_status(503));
  EXPECT_EQ(manager().registration_for_test(), *first);
}

}  // namespace
}  // namespace quillora::auth::testing_support
