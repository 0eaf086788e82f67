/*
 * Drives the sign-in half of DeviceAuthManager against scripted service answers, a credential
 * store whose reads can be hooked, and a clock moved by hand. A typical test scripts the answers,
 * begins a login, waits until the background poll task sleeps on the clock, advances the time, and
 * then waits for a call count or a snapshot. That order matters: an answer has to be scripted
 * before the request that takes it goes out, and time has to move only once the task is asleep.
 * The table-driven part runs one approval per case and compares the final state, the stored record
 * and the calls sent.
 */
#include <atomic>
#include <memory>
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

// The manual clock's wall time starts at 2024-01-01T00:00:00Z.
constexpr const char* k_expires_in_7s = "2024-01-01T00:00:07Z";
// Written with a numeric offset where the 7 s constant uses "Z", so both spellings of UTC have to
// be accepted. Pending carries the text back unchanged.
constexpr const char* k_expires_in_10min = "2024-01-01T00:10:00+00:00";

StatusResponse status(std::string text) {
  return StatusResponse{std::move(text), std::nullopt};
}
StatusResponse approved() {
  return StatusResponse{"approved", secret("exchange")};
}

class LoginTest : public ManagerFixture {
 protected:
  // Scripts one challenge and logs in with it. The checks are EXPECT because ASSERT needs a void
  // function; after a failed login the test goes on with a default state.
  DeviceAuthState begin(std::string expires_at = k_expires_in_10min) {
    m_api->script_create({challenge("ch-1", std::move(expires_at))});
    auto state = run(m_manager->begin_login("inst-1", "Desk", "windows", "1.2.3"));
    EXPECT_TRUE(state) << state.error().code;
    return state ? *state : DeviceAuthState{};
  }
  // Advances by one poll interval and waits until the status request `n` went out and the task
  // has gone back to sleep or ended.
  void poll(std::size_t n) {
    // The task must already be asleep when this is called, otherwise the 2 s could pass before it
    // starts to wait.
    m_clock.advance(2s);
    EXPECT_TRUE(eventually([&] { return m_api->count(api_call::challenge_status) == n; }));
    // The count rises when the request goes out, before its answer is handled. Without this second
    // wait the next advance could come too early and the following poll would fall due later than
    // the test assumes.
    EXPECT_TRUE(eventually([&] {
      return m_clock.sleeper_count() == 1 ||
             !std::holds_alternative<Pending>(m_manager->snapshot().value);
    }));
  }
  static DeviceAuthState failed(std::string code, std::string message) {
    return DeviceAuthState{Failed{std::move(code), std::move(message)}};
  }
};

TEST_F(LoginTest, AnswersPendingAndPollsFirstAtTwoSecondsThenEveryTwo) {
  const auto state = begin();
  // The manual code and the QR URI are exposed as plain strings in the state. The poll secret is
  // not part of it and shows up only in the recorded calls.
  const DeviceAuthState pending{Pending{"ch-1", std::string(secret("manual").expose()),
                                        std::string(secret("qr-uri").expose()),
                                        k_expires_in_10min}};
  EXPECT_EQ(state, pending);
  EXPECT_EQ(m_manager->snapshot(), pending);

  ASSERT_TRUE(sleepers(1));
  // Stops 1 ms short of the interval, so a first poll sent at once or too early would be counted
  // here.
  m_clock.advance(1999ms);
  EXPECT_EQ(m_clock.sleeper_count(), 1U);  // not yet due
  EXPECT_EQ(m_api->count(api_call::challenge_status), 0U);

  m_api->script_status({status("pending")});
  m_api->script_status({status("pending")});
  m_clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return m_api->count(api_call::challenge_status) == 1; }));
  ASSERT_TRUE(sleepers(1));
  // The second interval runs from the first poll: 2000 + 1999 = 3999 ms is still too early, and
  // the next 1 ms makes it due at 4000 ms.
  m_clock.advance(1999ms);
  EXPECT_EQ(m_clock.sleeper_count(), 1U);
  m_clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return m_api->count(api_call::challenge_status) == 2; }));

  // The creation is recorded with the id given to begin_login, the polls with the challenge id and
  // its poll secret.
  const auto calls = m_api->calls();
  EXPECT_EQ(calls[0].op, api_call::create_challenge);
  EXPECT_EQ(calls[0].id, "inst-1");
  EXPECT_EQ(calls[1].id, "ch-1");
  EXPECT_EQ(calls[1].secret, secret("poll"));
  EXPECT_EQ(m_manager->snapshot(), pending);
}

TEST_F(LoginTest, EveryStatusButApprovedPollsOnUntilTheDeadline) {
  begin(k_expires_in_7s);
  // The match on "approved" is exact: a capital letter or an empty text counts as still waiting.
  // The three answers serve the polls at 2, 4 and 6 s.
  for (const char* text : {"pending", "Approved", ""}) {
    m_api->script_status({status(text)});
  }
  ASSERT_TRUE(sleepers(1));
  poll(1);
  poll(2);
  poll(3);
  // The deadline (7 s) comes before the fourth poll (8 s).
  m_clock.advance(1s);
  // The clock stands at 6 + 1 = 7 s, so the task has to wake at the deadline itself; sleeping a
  // full interval would leave the state pending here.
  ASSERT_TRUE(eventually([&] {
    return m_manager->snapshot() == failed("challenge_expired", "Device authorization expired");
  }));
  m_clock.advance(10s);
  EXPECT_EQ(m_api->count(api_call::challenge_status), 3U);
}

TEST_F(LoginTest, ExpiryThatCannotBeReadOrHasPassedFailsWithoutAPoll) {
  // The first text has no UTC offset, the second is in another date format, and the third is well
  // formed but lies one second before the clock's start.
  const std::pair<const char*, DeviceAuthState> cases[] = {
      {"2024-01-01T00:10:00", failed("invalid_response", "Invalid challenge expiration")},
      {"01/01/2024 00:10", failed("invalid_response", "Invalid challenge expiration")},
      {"2023-12-31T23:59:59Z", failed("challenge_expired", "Device authorization expired")},
  };
  for (const auto& item : cases) {
    const DeviceAuthState& expected = item.second;
    SCOPED_TRACE(item.first);
    // The login call itself still succeeds, as begin() expects; the bad expiry surfaces afterwards
    // in the snapshot, without the clock moving. Each round also shows that a new login can
    // replace a failed one.
    begin(item.first);
    ASSERT_TRUE(eventually([&] { return m_manager->snapshot() == expected; }));
  }
  EXPECT_EQ(m_api->count(api_call::challenge_status), 0U);
}

// An expiry centuries away is waited for like any other: the poll runs at 2 s and the challenge
// stays pending (the wall clock's nanoseconds would overflow for it).
TEST_F(LoginTest, AnExpiryCenturiesAwayStillPollsEveryTwoSeconds) {
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, before both dates. In
  // the second, the offset of -23:59 is added to reach UTC, which gives
  // 10000-01-01T23:58:59.999999, a year with five digits.
  for (const char* far : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999-23:59"}) {
    SCOPED_TRACE(far);
    const auto state = begin(far);
    ASSERT_TRUE(std::holds_alternative<Pending>(state.value));
    ASSERT_TRUE(sleepers(1));
    // The call count carries over between rounds: the first expects poll number 1, the second
    // number 2. The second login replaces the first one's task, so one sleeper remains.
    const std::size_t before = m_api->count(api_call::challenge_status);
    m_api->script_status({status("pending")});
    poll(before + 1);
    EXPECT_TRUE(std::holds_alternative<Pending>(m_manager->snapshot().value));
  }
}

// What follows the first status answer, and what the sign-in ends with.
struct approval_case {
  std::string name{};
  // Answer to the one status poll, either a response or an error.
  boost::system::result<StatusResponse, EdgeError> answer{};
  std::optional<CredentialRecord> before{};                                    // stored at approval
  std::optional<boost::system::result<TokenResponse, EdgeError>> exchanged{};  // none: no exchange
  // Makes the exchange call itself store an active "dev-0" record, which is after the check made
  // before the exchange.
  bool active_appears_during_exchange = false;
  DeviceAuthState state{};
  // Record expected in the store at the end; none means that nothing may be stored.
  std::optional<CredentialRecord> after{};

  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
  // object's raw bytes.
  friend void PrintTo(const approval_case& c, std::ostream* os) { *os << c.name; }
};

class ApprovalTest : public LoginTest, public ::testing::WithParamInterface<approval_case> {};

// Designated initializers have to follow the field order of approval_case. A field left out keeps
// its default, so a case without .exchanged also states that no exchange may be sent.
std::vector<approval_case> approval_cases() {
  std::vector<approval_case> cases;
  cases.push_back({.name = "StatusRequestFails",
                   .answer = network_error(),
                   .state = DeviceAuthState{
                       Failed{"network_error", "Network request failed: connection reset"}}});
  // The service's own code and message pass into Failed unchanged, and a 503 ends the sign-in like
  // any other error instead of being retried.
  cases.push_back({.name = "StatusRefusedWithStatus",
                   .answer = refused(503, "edge_error"),
                   .state = DeviceAuthState{Failed{"edge_error", "Refused by the test"}}});
  cases.push_back(
      {.name = "ApprovedWithoutExchangeToken",
       .answer = status("approved"),
       .state = DeviceAuthState{Failed{"invalid_response", "Approval omitted exchange token"}}});
  // An active record found before the exchange stops the sign-in without spending the exchange
  // token, and the record stays as it was.
  cases.push_back({.name = "ActiveCredentialBeforeExchange",
                   .answer = approved(),
                   .before = active("dev-0", "rc-0"),
                   .state = DeviceAuthState{Failed{
                       "credential_conflict", "Device credential changed during authorization"}},
                   .after = active("dev-0", "rc-0")});
  // Here the exchange has gone out and "dev-1" was granted, but the record that appeared meanwhile
  // is kept. The different message tells this check from the one before the exchange.
  cases.push_back({.name = "ActiveCredentialDuringExchange",
                   .answer = approved(),
                   .exchanged = token_answer("dev-1", "at-1", "rc-1"),
                   .active_appears_during_exchange = true,
                   .state = DeviceAuthState{Failed{
                       "credential_conflict", "Another active device credential already exists"}},
                   .after = active("dev-0", "rc-0")});
  cases.push_back({.name = "ExchangeFails",
                   .answer = approved(),
                   .exchanged = refused(400, "challenge_consumed"),
                   .state = DeviceAuthState{Failed{"challenge_consumed", "Refused by the test"}}});
  cases.push_back({.name = "ExchangeWithoutRefreshCredential",
                   .answer = approved(),
                   .exchanged = token_answer("dev-1", "at-1", std::nullopt),
                   .state = DeviceAuthState{
                       Failed{"invalid_response", "Exchange omitted refresh credential"}}});
  cases.push_back({.name = "SignedInOverNothing",
                   .answer = approved(),
                   .exchanged = token_answer("dev-1", "at-1", "rc-1"),
                   .state = DeviceAuthState{SignedIn{"dev-1", std::string("Ada")}},
                   .after = active("dev-1", "rc-1")});
  // A tombstone does not block a sign-in and is replaced by the new record. A missing account name
  // is no error either.
  cases.push_back({.name = "SignedInOverTombstoneWithoutAccount",
                   .answer = approved(),
                   .before = tombstone("dev-0"),
                   .exchanged = token_answer("dev-1", "at-1", "rc-1", std::nullopt),
                   .state = DeviceAuthState{SignedIn{"dev-1", std::nullopt}},
                   .after = active("dev-1", "rc-1")});
  return cases;
}

TEST_P(ApprovalTest, EndsAsTheAnswersSay) {
  const approval_case& c = GetParam();
  begin();
  // Stored after begin(): an active record present earlier would be refreshed by the login before
  // it asks for a challenge.
  put(c.before);
  m_api->script_status({c.answer});
  if (c.exchanged) {
    scripted<TokenResponse> s{*c.exchanged};
    if (c.active_appears_during_exchange) {
      s.on_call = [this] {
        put(active("dev-0", "rc-0"));
      };
    }
    m_api->script_exchange(std::move(s));
  }
  ASSERT_TRUE(sleepers(1));
  m_clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return m_manager->snapshot() == c.state; }));
  // The poll task ends in every case, success included.
  ASSERT_TRUE(sleepers(0));

  EXPECT_EQ(stored(), c.after);
  EXPECT_EQ(m_api->count(api_call::exchange), c.exchanged ? 1U : 0U);
  // One failed poll ends the sign-in: nothing more goes out.
  m_clock.advance(10s);
  EXPECT_EQ(m_api->count(api_call::challenge_status), 1U);

  // Checked for the signed-in cases alone: the token comes from the exchange and is answered
  // without a refresh, so the exchange is still the last call recorded.
  const auto token = run(m_manager->access_token());
  if (std::holds_alternative<SignedIn>(c.state.value)) {
    EXPECT_EQ(token.value(), secret("at-1"));
    EXPECT_EQ(m_api->count(api_call::refresh), 0U);
    const auto calls = m_api->calls();
    EXPECT_EQ(calls.back().op, api_call::exchange);
    EXPECT_EQ(calls.back().id, "ch-1");
    EXPECT_EQ(calls.back().secret, secret("exchange"));
    EXPECT_EQ(calls.back().idempotency_key.size(), 36U);
  }
}

// GoogleTest requires these names to be unique and free of spaces and punctuation, because they
// become part of the test name.
INSTANTIATE_TEST_SUITE_P(Table, ApprovalTest, ::testing::ValuesIn(approval_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(LoginTest, StoreThatChangesOnEveryReadEndsInConflictAfterThreeAttempts) {
  begin();
  m_api->script_status({approved()});
  scripted<TokenResponse> s{token_answer("dev-1", "at-1", "rc-1")};
  // From the store step on, each read finds a tombstone and leaves another one behind.
  s.on_call = [this] {
    // This is the single write counted at the end. The store holds a tombstone since an active
    // record would end the sign-in with the other conflict message. The growing number gives each
    // read a new id, so the record loaded and the one the swap compares do not match.
    put(tombstone("dev-t0"));
    m_backend->set_read_hook(
        [n = 0](std::string_view, std::string_view, std::optional<std::string>& bytes) mutable {
          bytes = std::string(
              write_credential_record(tombstone("dev-t" + std::to_string(++n))).value().expose());
        });
  };
  m_api->script_exchange(std::move(s));
  ASSERT_TRUE(sleepers(1));
  m_clock.advance(2s);
  ASSERT_TRUE(eventually([&] {
    return m_manager->snapshot() ==
           failed("credential_conflict", "Device credential changed during authorization");
  }));
  // Unhooked first, so that reading the record for the check does not change it again.
  m_backend->set_read_hook({});
  EXPECT_EQ(stored()->state, CredentialState::tombstone);
  // Every swap refused: the only write is the test's own.
  EXPECT_EQ(m_backend->calls(memory_store::operation::write), 1U);
}

TEST_F(LoginTest, ResetDuringTheStoreTakesTheNewCredentialBack) {
  for (const auto& before : {std::optional<CredentialRecord>(), std::optional(tombstone("d0"))}) {
    SCOPED_TRACE(before ? "tombstone" : "nothing");
    put(before);
    begin();
    m_api->script_status({approved()});
    scripted<TokenResponse> s{token_answer("dev-1", "at-1", "rc-1")};
    // The store step reads twice (its load, then the swap's own read); the reset lands during
    // the swap, after which the new record is written. The third read is the roll-back's swap.
    auto reads = std::make_shared<std::atomic<int>>(0);
    // The hook is installed by the exchange call, so reads made earlier by the login do not shift
    // the count. The counter is shared because both the hook and the waiting test use it.
    s.on_call = [this, reads] {
      m_backend->set_read_hook(
          [this, reads](std::string_view, std::string_view, std::optional<std::string>&) {
            if (++*reads == 2) {
              m_manager->reset();
            }
          });
    };
    m_api->script_exchange(std::move(s));
    ASSERT_TRUE(sleepers(1));
    m_clock.advance(2s);
    // The store equals `before` even before the new record is written, so comparing it right away
    // could pass too soon. Waiting for the third read first makes sure that the roll-back has
    // begun.
    ASSERT_TRUE(eventually([&] { return *reads >= 3; }));
    ASSERT_TRUE(eventually([&] { return stored() == before; }));
    m_backend->set_read_hook({});
    EXPECT_EQ(m_manager->snapshot(), signed_out());
    EXPECT_EQ(run(m_manager->access_token()).value(), std::nullopt);
    // The next round gets a new API script and a new manager, with no calls or login left over, on
    // the same store and clock.
    m_api = std::make_shared<scripted_api>(m_clock);
    m_manager = std::make_shared<DeviceAuthManager>(m_api, m_store, m_clock);
  }
}

TEST_F(LoginTest, ResetWhileTheChallengeIsCreatedAnswersTheStateThenAndPollsNothing) {
  scripted<CreateResponse> s{challenge("ch-1", k_expires_in_10min)};
  // The reset lands while the creation call runs, so the challenge arrives for a login that is no
  // longer current and must not start a poll task.
  s.on_call = [this] {
    m_manager->reset();
  };
  m_api->script_create(std::move(s));
  EXPECT_EQ(run(m_manager->begin_login("inst-1", "Desk", "windows", "1.2.3")).value(),
            signed_out());
  m_clock.advance(10s);
  EXPECT_EQ(m_clock.sleeper_count(), 0U);
  EXPECT_EQ(m_api->count(api_call::challenge_status), 0U);
}

TEST_F(LoginTest, OfTwoOverlappingSignInsTheLaterOneWins) {
  // The early creation takes 1 s on the manual clock. start() hands back a future, so the second
  // login can run while the first still waits.
  m_api->script_create({challenge("ch-early", k_expires_in_10min), 1s});
  auto early = start(m_manager->begin_login("inst-1", "Desk", "windows", "1.2.3"));
  ASSERT_TRUE(sleepers(1));
  const auto later = begin();
  ASSERT_TRUE(std::holds_alternative<Pending>(later.value));
  EXPECT_EQ(std::get<Pending>(later.value).challenge_id, "ch-1");
  ASSERT_TRUE(sleepers(2));  // the early creation and the later poll task
  // At 1 s the early challenge arrives, while the later login's first poll is not due until 2 s.
  // The wait on the future below is in real time.
  m_clock.advance(1s);
  ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(early.get().value(), later);  // the state current when its challenge came
  ASSERT_TRUE(sleepers(1));               // one poll task, the later one's

  m_api->script_status({status("pending")});
  // 1 + 1 = 2 s after the later login began: its first poll is due, and it must carry "ch-1", not
  // "ch-early".
  m_clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return m_api->count(api_call::challenge_status) == 1; }));
  EXPECT_EQ(m_api->calls().back().id, "ch-1");
}

TEST_F(LoginTest, ResetDuringAPollEndsTheTaskWithoutAnotherChange) {
  begin();
  // Approval without an exchange token would turn the state into Failed if it were handled, so the
  // signed-out snapshot at the end shows that the late answer had no effect.
  m_api->script_status({status("approved"), 5s});
  ASSERT_TRUE(sleepers(1));
  m_clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return m_api->count(api_call::challenge_status) == 1; }));
  ASSERT_TRUE(sleepers(1));  // the request, asleep on the clock
  const auto generation = m_manager->generation();
  m_manager->reset();
  EXPECT_EQ(m_manager->generation(), generation + 1);
  ASSERT_TRUE(sleepers(0));  // aborted at once, not at the answer
  // The answer was due at 2 + 5 = 7 s; this moves the clock to 12 s, well past it.
  m_clock.advance(10s);
  EXPECT_EQ(m_manager->snapshot(), signed_out());
  EXPECT_EQ(m_api->count(api_call::challenge_status), 1U);
}

TEST_F(LoginTest, StoredCredentialIsRefreshedFirst) {
  // Active and still valid: "already_signed_in", nothing reset, no challenge.
  put(active("dev-1", "rc-1"));
  // The login is called directly here, as begin() expects success. The refresh succeeds, so the
  // state becomes SignedIn although the login answers an error.
  m_api->script_refresh({token_answer("dev-1", "at-1", "rc-2")});
  auto answer = run(m_manager->begin_login("inst-1", "Desk", "windows", "1.2.3"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            EdgeError::create("already_signed_in", "Sign out before authorizing another device"));
  EXPECT_EQ(m_manager->snapshot(), (DeviceAuthState{SignedIn{"dev-1", std::string("Ada")}}));
  EXPECT_EQ(m_api->count(api_call::create_challenge), 0U);

  // Forced even with the token cached; revoked this time, so a challenge follows.
  m_api->script_refresh({refused(401, "device_revoked")});
  EXPECT_TRUE(std::holds_alternative<Pending>(begin().value));
  // The revoked refresh is the second one. It leaves a tombstone under the same device id, which
  // lets the login go on to its challenge.
  EXPECT_EQ(m_api->count(api_call::refresh), 2U);
  EXPECT_EQ(stored(), tombstone("dev-1"));

  // A tombstone: no refresh at all.
  begin();
  EXPECT_EQ(m_api->count(api_call::refresh), 2U);
  EXPECT_EQ(m_api->count(api_call::create_challenge), 2U);
}

TEST_F(LoginTest, FailuresBeforeTheChallengeAreAnswered) {
  // The fault has to be used up by the first login, because the second must read the store to get
  // as far as the challenge request.
  m_backend->fail(memory_store::operation::read, credential_error::platform_failure("bus"), 1);
  EXPECT_EQ(run(m_manager->begin_login("i", "d", "windows", "1")).error().code,
            "credential_store_error");
  m_api->script_create({network_error()});
  EXPECT_EQ(run(m_manager->begin_login("i", "d", "windows", "1")).error(), network_error());
  // Errors before a challenge exists go to the caller alone; they are not published as a Failed
  // state.
  EXPECT_EQ(m_manager->snapshot(), signed_out());
  EXPECT_EQ(m_clock.sleeper_count(), 0U);
}

TEST_F(LoginTest, PublishFailureCountsOnlyForTheCurrentGeneration) {
  begin();
  const auto pending = m_manager->snapshot();
  const auto g = m_manager->generation();
  // A failure tagged with an older generation belongs to a login already replaced or reset, so it
  // must leave the current state alone.
  m_manager->publish_failure(g - 1, refused(500, "edge_error"));
  EXPECT_EQ(m_manager->snapshot(), pending);
  m_manager->publish_failure(g, refused(500, "edge_error"));
  EXPECT_EQ(m_manager->snapshot(), failed("edge_error", "Refused by the test"));
  // The pending challenge went with it: a cancel sends nothing.
  EXPECT_EQ(run(m_manager->cancel_login()).value(), signed_out());
  EXPECT_EQ(m_api->count(api_call::cancel_challenge), 0U);
}

}  // namespace
}  // namespace quillora::device_auth::manager_testing
