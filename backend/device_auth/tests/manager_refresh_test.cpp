/*
 * Runs the manager's refresh against a scripted service and an in-memory store, and checks what it
 * answers, stores and caches. The first half is a table: each row puts a record, may script an
 * answer with an interference while the request is in flight, and states the outcome, all played
 * by a single test body. The second half covers what takes several calls or an overlap: caching,
 * invalidation, shared requests and sign-outs. Overlaps are made repeatable by a test clock the
 * tests advance themselves and by a hook on the store's reads.
 */
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "backend/device_auth/manager.hpp"
#include "backend/device_auth/tests/manager_fixture.hpp"

namespace quillora::device_auth::manager_testing {
namespace {

using credentials::credential_error;
using credentials::memory_store;

// One refresh from a stored record: what the service answers (none: no request may go out),
// what happens while the request is in flight, and what the refresh leaves behind.
struct refresh_case {
  std::string name{};
  std::optional<CredentialRecord> before{};
  std::optional<boost::system::result<TokenResponse, EdgeError>> answer{};
  // Wired up only together with an answer. Naming the class here also declares it early, as the
  // fixture in turn needs this struct for its parameter.
  std::function<void(class RefreshOutcome&)> during{};  // runs when the request arrives
  bool fail_load = false;
  // The error answered (code and message), or the state answered and shown afterwards.
  std::optional<std::pair<std::string, std::string>> error{};
  DeviceAuthState state{};
  std::optional<CredentialRecord> after{};
  // Whether access_token() afterwards hands out "at-new" without a further request.
  bool cached = false;

  // GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
  // as raw bytes.
  friend void PrintTo(const refresh_case& c, std::ostream* os) { *os << c.name; }
};

class RefreshOutcome : public ManagerFixture, public ::testing::WithParamInterface<refresh_case> {
 public:
  void write_other() { put(active("dev-1", "rc-other")); }
  void fail_writes() {
    m_backend->fail(memory_store::operation::write, credential_error::platform_failure("bus"));
  }
  // Armed while the request is in flight, so the reset lands on the next store read. The flag is
  // set before the reset, which keeps it to one however many reads follow.
  void reset_at_next_read() {
    m_backend->set_read_hook([this, done = false](std::string_view, std::string_view,
                                                  std::optional<std::string>&) mutable {
      if (!done) {
        done = true;
        m_manager->reset();
      }
    });
  }
  void reset_manager() { m_manager->reset(); }
};

// rc-1 is the credential sent, rc-2 the one the service rotates to, rc-other a write from
// elsewhere; the device is the same in all three.
const CredentialRecord k_loaded = active("dev-1", "rc-1");
const CredentialRecord k_rotated = active("dev-1", "rc-2");
const CredentialRecord k_other = active("dev-1", "rc-other");
const std::pair<std::string, std::string> k_store_error{"credential_store_error", ""};

boost::system::result<TokenResponse, EdgeError> rotated_answer() {
  return token_answer("dev-1", "at-new", "rc-2");
}

const DeviceAuthState k_signed_in{SignedIn{"dev-1", std::string("Ada")}};

// Designated initializers have to follow the declaration order in refresh_case, and names have to
// be unique, as each becomes part of a test's name.
std::vector<refresh_case> refresh_cases() {
  std::vector<refresh_case> cases;
  auto add = [&](refresh_case c) {
    cases.push_back(std::move(c));
  };
  add({.name = "NoRecord", .state = signed_out()});
  add({.name = "Tombstone",
       .before = tombstone("dev-1"),
       .state = signed_out(),
       .after = tombstone("dev-1")});
  add({.name = "LoadFails",
       .before = k_loaded,
       .fail_load = true,
       .error = k_store_error,
       .after = k_loaded});
  add({.name = "NetworkError",
       .before = k_loaded,
       .answer = network_error(),
       .error = std::pair<std::string, std::string>{"network_error",
                                                    "Network request failed: connection reset"},
       .after = k_loaded});
  // Each of these codes, arriving with a 401, ends the credential: the record becomes a tombstone
  // and the refresh succeeds with the signed-out state instead of an error.
  for (const char* code : {"device_revoked", "credential_invalid", "credential_reuse_detected"}) {
    add({.name = std::string("Revoked_") + code,
         .before = k_loaded,
         .answer = refused(401, code),
         .state = signed_out(),
         .after = tombstone("dev-1")});
  }
  // Near misses: a revocation takes both the status and the code. 403 with device_revoked has only
  // the code, 401 with lease_revoked only the status, so both come back as plain errors and rc-1
  // survives.
  const std::pair<std::uint16_t, std::string> ordinary[] = {
      {403, "device_revoked"}, {401, "edge_error"}, {401, "lease_revoked"}};
  for (const auto& [status, code] : ordinary) {
    add({.name = "Ordinary_" + std::to_string(status) + "_" + code,
         .before = k_loaded,
         .answer = refused(status, code),
         .error = std::pair<std::string, std::string>{code, "Refused by the test"},
         .after = k_loaded});
  }
  add({.name = "RevokedWithoutStatusIsOrdinary",
       .before = k_loaded,
       .answer = EdgeError::create("device_revoked", "Refused by the test"),
       .error = std::pair<std::string, std::string>{"device_revoked", "Refused by the test"},
       .after = k_loaded});
  // The refusal was about rc-1, but the store now holds rc-other, which the service has not
  // refused; a tombstone here would destroy it.
  add({.name = "RevokedButRecordChanged",
       .before = k_loaded,
       .answer = refused(401, "device_revoked"),
       .during = [](RefreshOutcome& t) { t.write_other(); },
       .error =
           std::pair<std::string, std::string>{
               "credential_conflict", "Device credential changed during revocation reconciliation"},
       .after = k_other});
  // The store's failure replaces the service's refusal in the answer, and the record stays active
  // because the tombstone was not written.
  add({.name = "RevokedButTombstoneWriteFails",
       .before = k_loaded,
       .answer = refused(401, "credential_invalid"),
       .during = [](RefreshOutcome& t) { t.fail_writes(); },
       .error = k_store_error,
       .after = k_loaded});
  add({.name = "AnswerWithoutRotatedCredential",
       .before = k_loaded,
       .answer = token_answer("dev-1", "at-new", std::nullopt),
       .error = std::pair<std::string, std::string>{"invalid_response",
                                                    "Refresh omitted rotated credential"},
       .after = k_loaded});
  // The service has rotated: the credential sent is dead, so the new one is kept whatever the
  // manager went through meanwhile; only the token and "signed_in" are dropped.
  add({.name = "ResetDuringRequestStoresRotated",
       .before = k_loaded,
       .answer = rotated_answer(),
       .during = [](RefreshOutcome& t) { t.reset_manager(); },
       .state = signed_out(),
       .after = k_rotated});
  add({.name = "ResetDuringWriteKeepsRotated",
       .before = k_loaded,
       .answer = rotated_answer(),
       .during = [](RefreshOutcome& t) { t.reset_at_next_read(); },
       .state = signed_out(),
       .after = k_rotated});
  // rc-2 must not overwrite rc-other. With the same interference a revocation ends in a
  // credential_conflict error, whereas here the result is the signed-out state.
  add({.name = "RecordChangedDuringRequest",
       .before = k_loaded,
       .answer = rotated_answer(),
       .during = [](RefreshOutcome& t) { t.write_other(); },
       .state = signed_out(),
       .after = k_other});
  // at-new is dropped as well: the token is not cached when its rotated credential could not be
  // stored.
  add({.name = "RotatedWriteFails",
       .before = k_loaded,
       .answer = rotated_answer(),
       .during = [](RefreshOutcome& t) { t.fail_writes(); },
       .error = k_store_error,
       .after = k_loaded});
  add({.name = "Written",
       .before = k_loaded,
       .answer = rotated_answer(),
       .state = k_signed_in,
       .after = k_rotated,
       .cached = true});
  // The answer's device id wins over the stored one: the record before says dev-1, but dev-9 is
  // shown and written. The missing account stays absent.
  add({.name = "WrittenWithoutAccountUnderAnswersDeviceId",
       .before = k_loaded,
       .answer = token_answer("dev-9", "at-new", "rc-2", std::nullopt),
       .state = DeviceAuthState{SignedIn{"dev-9", std::nullopt}},
       .after = active("dev-9", "rc-2"),
       .cached = true});
  return cases;
}

TEST_P(RefreshOutcome, AnswersStoresAndCachesAsTheOutcomeSays) {
  const refresh_case& c = GetParam();
  put(c.before);
  if (c.fail_load) {
    m_backend->fail(memory_store::operation::read, credential_error::platform_failure("bus"), 1);
  }
  if (c.answer) {
    scripted<TokenResponse> s{*c.answer};
    if (c.during) {
      // Falls between the load and the write that follows the answer, which is where another
      // writer, a reset or a broken store matters.
      s.on_call = [this, during = c.during] {
        during(*this);
      };
    }
    m_api->script_refresh(std::move(s));
  }

  const auto result = run(m_manager->refresh(false));
  // Taken away before the checks, so that the reads and the token request below meet a working
  // store.
  m_backend->set_read_hook({});
  m_backend->clear_failures();

  EXPECT_EQ(m_api->count(api_call::refresh), c.answer ? 1U : 0U);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.error->first);
    if (!c.error->second.empty()) {
      EXPECT_EQ(result.error().message, c.error->second);
    }
    // A store error arises locally, so it must not carry the service's status: in
    // RevokedButTombstoneWriteFails the 401 has to be gone.
    EXPECT_FALSE(result.error().status && c.error->first == "credential_store_error");
  } else {
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(*result, c.state);
    EXPECT_EQ(m_manager->snapshot(), c.state);
  }
  EXPECT_EQ(stored(), c.after);

  // A cached token comes back without a request; without one, whatever comes back is not it.
  const auto requests = m_api->count(api_call::refresh);
  const auto token = run(m_manager->access_token());
  const bool got_new = token && *token && **token == secret("at-new");
  EXPECT_EQ(got_new, c.cached);
  if (c.cached) {
    EXPECT_EQ(m_api->count(api_call::refresh), requests);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RefreshOutcome, ::testing::ValuesIn(refresh_cases()),
                         [](const auto& info) { return info.param.name; });

class RefreshTest : public ManagerFixture {};

// The read count is taken once at-1 is cached, so an unchanged count proves that the unforced
// refresh and the token request were both answered without the store.
TEST_F(RefreshTest, CachedTokenEndsAnUnforcedRefreshAndForcedOneStillAsks) {
  sign_in_by_refresh();
  const auto reads = m_backend->calls(memory_store::operation::read);

  EXPECT_EQ(run(m_manager->refresh(false)).value(), k_signed_in);
  const auto token = run(m_manager->access_token());
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(**token, secret("at-1"));
  EXPECT_EQ(m_backend->calls(memory_store::operation::read), reads);
  EXPECT_EQ(m_api->count(api_call::refresh), 1U);

  m_api->script_refresh({token_answer("dev-1", "at-2", "rc-3")});
  EXPECT_EQ(run(m_manager->refresh(true)).value(), k_signed_in);
  EXPECT_EQ(m_api->count(api_call::refresh), 2U);
  EXPECT_EQ(stored(), active("dev-1", "rc-3"));
}

// The second request has to carry rc-2 from the first answer; sending rc-1 again would present a
// credential already rotated away.
TEST_F(RefreshTest, EachRequestSendsTheLoadedCredentialUnderAFreshKey) {
  put(k_loaded);
  m_api->script_refresh({token_answer("dev-1", "at-1", "rc-2")});
  m_api->script_refresh({token_answer("dev-1", "at-2", "rc-3")});
  ASSERT_TRUE(run(m_manager->refresh(true)));
  ASSERT_TRUE(run(m_manager->refresh(true)));

  const auto calls = m_api->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].id, "dev-1");
  EXPECT_EQ(calls[0].secret, secret("rc-1"));
  EXPECT_EQ(calls[1].secret, secret("rc-2"));
  std::set<std::string> keys;
  for (const auto& c : calls) {
    // The text form of a version 4 UUID: the version digit follows groups of 8 and 4 with their
    // hyphens, 8 + 1 + 4 + 1 = index 14.
    EXPECT_EQ(c.idempotency_key.size(), 36U);
    EXPECT_EQ(c.idempotency_key[14], '4');
    keys.insert(c.idempotency_key);
  }
  EXPECT_EQ(keys.size(), 2U);
}

// Only one answer is scripted, and it sleeps 1s on the test clock, so the request stays open until
// the clock is advanced and both callers must be served by it.
TEST_F(RefreshTest, TwoConcurrentTokenRequestsShareOneRefresh) {
  put(k_loaded);
  m_api->script_refresh({token_answer("dev-1", "at-1", "rc-2"), 1s});
  auto first = start(m_manager->access_token());
  auto second = start(m_manager->access_token());
  // One request in flight (asleep on the clock); the other caller waits behind it.
  ASSERT_TRUE(sleepers(1));
  EXPECT_EQ(m_api->count(api_call::refresh), 1U);
  m_clock.advance(1s);

  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    const auto token = f->get();
    ASSERT_TRUE(token && *token);
    EXPECT_EQ(**token, secret("at-1"));
  }
  EXPECT_EQ(m_api->count(api_call::refresh), 1U);
}

// The rejected token is compared with the cached one and clears it only on a match: at-other
// leaves at-1 alone, at-1 empties the cache and the next token request refreshes.
TEST_F(RefreshTest, InvalidatingForgetsOnlyTheTokenStillCached) {
  sign_in_by_refresh("at-1");

  m_manager->invalidate_access_token(secret("at-other"));
  EXPECT_EQ(run(m_manager->access_token()).value(), secret("at-1"));
  EXPECT_EQ(m_api->count(api_call::refresh), 1U);

  m_manager->invalidate_access_token(secret("at-1"));
  EXPECT_EQ(m_manager->snapshot(), k_signed_in);  // nothing but the cache changes
  m_api->script_refresh({token_answer("dev-1", "at-2", "rc-3")});
  EXPECT_EQ(run(m_manager->access_token()).value(), secret("at-2"));
  EXPECT_EQ(m_api->count(api_call::refresh), 2U);
  EXPECT_EQ(stored(), active("dev-1", "rc-3"));

  // A token rejected late, after a newer one was cached, does not throw the newer one away.
  m_manager->invalidate_access_token(secret("at-1"));
  EXPECT_EQ(run(m_manager->access_token()).value(), secret("at-2"));
  EXPECT_EQ(m_api->count(api_call::refresh), 2U);
}

// Absence is a successful but empty answer, whereas a failing load is an error, so callers can
// tell signed out from a broken store.
TEST_F(RefreshTest, NoUsableRecordGivesNoTokenNoDeviceIdAndNoRequest) {
  for (const auto& record : {std::optional<CredentialRecord>(), std::optional(tombstone("d"))}) {
    put(record);
    EXPECT_EQ(run(m_manager->access_token()).value(), std::nullopt);
    EXPECT_EQ(run(m_manager->device_id()).value(), std::nullopt);
  }
  EXPECT_EQ(m_api->count(api_call::refresh), 0U);

  put(k_loaded);
  EXPECT_EQ(run(m_manager->device_id()).value(), std::optional<std::string>("dev-1"));
  m_backend->fail(memory_store::operation::read, credential_error::platform_failure("bus"), 2);
  EXPECT_EQ(run(m_manager->device_id()).error().code, "credential_store_error");
  EXPECT_EQ(run(m_manager->access_token()).error().code, "credential_store_error");
  EXPECT_EQ(m_api->count(api_call::refresh), 0U);
}

// Revocation raises the generation by exactly one. The two requests counted are the sign-in and
// the forced refresh, so the final token request adds none.
TEST_F(RefreshTest, RevocationSignsOutAndTheNextTokenRequestFindsNothing) {
  sign_in_by_refresh("at-1");
  m_api->script_refresh({refused(401, "credential_reuse_detected")});
  const auto generation = m_manager->generation();
  EXPECT_EQ(run(m_manager->refresh(true)).value(), signed_out());
  EXPECT_EQ(m_manager->generation(), generation + 1);
  EXPECT_EQ(stored(), tombstone("dev-1"));
  EXPECT_EQ(run(m_manager->access_token()).value(), std::nullopt);
  EXPECT_EQ(m_api->count(api_call::refresh), 2U);
}

// A sign-out and a refresh that overlap leave a tombstone in either order, and no token.
TEST_F(RefreshTest, SignOutDuringTheRequestLeavesATombstone) {
  put(k_loaded);
  m_api->script_refresh({rotated_answer(), 1s});
  auto refreshing = start(m_manager->refresh(false));
  ASSERT_TRUE(sleepers(1));

  // Returns although the clock has not moved, so the refresh cannot be holding a lock that the
  // sign-out needs while its request is open.
  EXPECT_EQ(run(m_manager->logout()).value(), signed_out());
  EXPECT_EQ(stored(), tombstone("dev-1"));
  m_clock.advance(1s);
  ASSERT_EQ(refreshing.wait_for(5s), std::future_status::ready);
  // The late answer brings rc-2, but the tombstone stays in place, and the refresh reports the
  // signed-out state instead of an error.
  EXPECT_EQ(refreshing.get().value(), signed_out());
  EXPECT_EQ(stored(), tombstone("dev-1"));
  EXPECT_EQ(m_manager->snapshot(), signed_out());
  EXPECT_EQ(m_api->count(api_call::logout), 0U);  // no token was cached
}

TEST_F(RefreshTest, SignOutArrivingDuringTheRotatedWriteTombstonesTheRotatedRecord) {
  put(k_loaded);
  // The sign-out starts while the refresh, holding the mutation lock, is inside its swap: its
  // reset lands before the refresh looks at the generation, and its tombstone loop waits for the
  // lock until the rotated record is written.
  std::future<boost::system::result<DeviceAuthState, EdgeError>> signing_out;
  scripted<TokenResponse> answer{token_answer("dev-7", "at-new", "rc-2")};
  answer.on_call = [&] {
    m_backend->set_read_hook(
        [&, done = false](std::string_view, std::string_view, std::optional<std::string>&) mutable {
          if (done) {
            return;
          }
          // Set first, so that reads made by the sign-out itself do not start another one.
          done = true;
          signing_out = start(m_manager->logout());
          // Holds the refresh inside its read until the sign-out's reset has moved the generation
          // from 0 to 1.
          EXPECT_TRUE(eventually([&] { return m_manager->generation() == 1; }));
        });
  };
  m_api->script_refresh(std::move(answer));

  EXPECT_EQ(run(m_manager->refresh(false)).value(), signed_out());
  ASSERT_TRUE(signing_out.valid());
  ASSERT_EQ(signing_out.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(signing_out.get().value(), signed_out());
  m_backend->set_read_hook({});
  // dev-7 comes only from the answer, while the record before said dev-1: the tombstone was made
  // from the rotated record, not from the loaded one.
  EXPECT_EQ(stored(), tombstone("dev-7"));
  EXPECT_EQ(run(m_manager->access_token()).value(), std::nullopt);
  EXPECT_EQ(m_api->count(api_call::logout), 0U);
}

}  // namespace
}  // namespace quillora::device_auth::manager_testing
