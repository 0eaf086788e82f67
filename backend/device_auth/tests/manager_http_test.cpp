// Device sign-in end to end over the wire: what the manager's requests carry as the service
// receives them, and how the service's own state machine answers them (approval, exchange,
// rotation, reuse detection, cancel, sign-out by bearer), across a restart of the program, and
// what happens when the service stalls or drops a request.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "backend/device_auth/tests/manager_http_fixture.hpp"

namespace quillora::device_auth::http_testing {
namespace {

using credentials::secret_string;
using quillora::testing::recorded_request;
using quillora::testing::relay_response;

constexpr std::string_view k_base_path = "/functions/v1/device-auth";

DeviceAuthState signed_out() {
  return DeviceAuthState{SignedOut{}};
}

DeviceAuthState signed_in(const quillora::testing::hosted_device& device) {
  return DeviceAuthState{SignedIn{device.device_id, std::string("Test Account")}};
}

// The record the service's current credential for `device` makes.
CredentialRecord current_record(const quillora::testing::hosted_device& device) {
  return CredentialRecord{1, device.device_id, secret_string(device.refresh_credential),
                          CredentialState::active};
}

CredentialRecord tombstone(std::string device_id) {
  return CredentialRecord{1, std::move(device_id), secret_string(), CredentialState::tombstone};
}

// The request's "idempotency_key", which must be a fresh version 4 UUID.
std::string key_of(const recorded_request& request) {
  boost::json::error_code ec;
  const auto body = boost::json::parse(request.body, ec);
  const auto* key =
      !ec && body.is_object() ? body.get_object().if_contains("idempotency_key") : nullptr;
  if (key == nullptr || !key->is_string()) {
    ADD_FAILURE() << "no idempotency key in the " << request.method << " to " << request.target;
    return {};
  }
  std::string text(key->get_string());
  EXPECT_TRUE(is_uuid_v4(text)) << text;
  return text;
}

std::string json_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

relay_response silent() {
  relay_response r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{}";
  r.delay_before_head = std::chrono::hours(1);
  return r;
}

// The head and the first bytes of a body, then nothing for an hour, or a close at once.
relay_response cut_after_head(bool close_at_once) {
  relay_response r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"access_token":"at-never-sent","device_id":"d"})";
  r.stall_after_body_bytes = 10;
  if (close_at_once) {
    r.stall_duration = std::chrono::milliseconds(0);
  }
  return r;
}

// The one sign-out request: the bearer is `token`, the body holds only a fresh key.
void expect_logout_with(const std::vector<recorded_request>& logouts, const std::string& token) {
  ASSERT_EQ(logouts.size(), 1u);
  const auto& r = logouts[0];
  EXPECT_EQ(r.target, std::string(k_base_path) + "/logout");
  EXPECT_EQ(r.header_count("Authorization"), 1u);
  EXPECT_TRUE(r.header("Authorization") == "Bearer " + token);
  EXPECT_EQ(r.body, R"({"idempotency_key":)" + json_string(key_of(r)) + "}");
}

// A challenge's secret goes only in the status header, the exchange token only in the exchange
// body, and the service approves the third poll.
TEST_P(ManagerOverHttpTest, SignsInByCodeWithTheRequestsTheServiceChecks) {
  const Pending pending = begin(*m_manager);
  auto challenges = m_fake.challenges();
  ASSERT_EQ(challenges.size(), 1u);
  const auto challenge = challenges[0];
  EXPECT_EQ(pending.challenge_id, challenge.challenge_id);
  EXPECT_EQ(pending.expires_at, k_expires_at);
  EXPECT_FALSE(pending.manual_code.empty());
  EXPECT_FALSE(pending.qr_uri.empty());
  const auto created = requests_to("POST", "challenges");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, std::string(k_base_path) + "/challenges");
  EXPECT_EQ(created[0].body,
            R"({"app_version":"1.4.2","device_name":"Test Desk","installation_id":"inst-4f1e",)"
            R"("platform":"windows"})");
  EXPECT_EQ(created[0].header("Content-Type"), "application/json");
  if (GetParam().tls) {
    EXPECT_EQ(created[0].server_name, "localhost");
  }

  poll(2);
  ASSERT_TRUE(parked_for(2s));
  EXPECT_EQ(m_fake.challenges()[0].state, "pending");
  EXPECT_EQ(m_manager->snapshot(), DeviceAuthState{pending});
  poll(1);
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<SignedIn>(m_manager->snapshot().value) &&
           m_clock.sleeper_count() == 0;
  })) << ::testing::PrintToString(m_manager->snapshot());

  const auto dev = device();
  EXPECT_EQ(m_manager->snapshot(), signed_in(dev));
  EXPECT_EQ(m_fake.challenges()[0].state, "exchanged");
  EXPECT_EQ(m_fake.challenges()[0].polls, 3u);
  const auto polls = requests_to("GET", "challenges/*/status");
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.target,
              std::string(k_base_path) + "/challenges/" + challenge.challenge_id + "/status");
    EXPECT_EQ(p.header_count("X-Poll-Secret"), 1u);
    EXPECT_TRUE(p.header("X-Poll-Secret") == challenge.poll_secret);
    EXPECT_TRUE(p.body.empty());
    EXPECT_EQ(p.header_count("Content-Type"), 0u);
  }
  const auto exchanges = requests_to("POST", "exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(exchanges[0].body == R"({"challenge_id":)" + json_string(challenge.challenge_id) +
                                       R"(,"exchange_token":)" + json_string(last_issued("xt-")) +
                                       R"(,"idempotency_key":)" +
                                       json_string(key_of(exchanges[0])) + "}");

  // The store holds what the service holds for the device; the exchange's token is cached and
  // handed out without another request.
  EXPECT_EQ(stored(), current_record(dev));
  const auto before = m_fake.request_count();
  const auto token = run(m_manager->access_token());
  ASSERT_TRUE(token && *token);
  ASSERT_EQ(dev.access_tokens.size(), 1u);
  EXPECT_TRUE(**token == secret_string(dev.access_tokens[0]));
  EXPECT_EQ(m_fake.request_count(), before);

  // Sign-out ends that token at the service and leaves a tombstone.
  const auto out = run(m_manager->logout());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, signed_out());
  expect_logout_with(requests_to("POST", "logout"), dev.access_tokens[0]);
  EXPECT_EQ(device().logouts, 1u);
  EXPECT_TRUE(device().access_tokens.empty());
  EXPECT_EQ(stored(), tombstone(dev.device_id));
}

// Each refresh sends the credential stored before it and stores the one the service rotated to;
// a copy of a superseded credential is refused as reused, which signs the desktop out.
TEST_P(ManagerOverHttpTest, RotatesAcrossRefreshesAndAReusedCredentialSignsOut) {
  sign_in(*m_manager);
  std::vector<CredentialRecord> records{stored().value()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto refreshed = run(m_manager->refresh(true));
    ASSERT_TRUE(refreshed) << refreshed.error().code;
    const auto dev = device();
    EXPECT_EQ(*refreshed, signed_in(dev));
    const auto now = stored().value();
    EXPECT_EQ(now, current_record(dev));
    EXPECT_FALSE(now.refresh_credential == records.back().refresh_credential);
    records.push_back(now);
    const auto token = run(m_manager->access_token());
    ASSERT_TRUE(token && *token);
    EXPECT_TRUE(**token == secret_string(dev.access_tokens.back()));
  }
  const auto refreshes = requests_to("POST", "refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  std::set<std::string> keys{key_of(requests_to("POST", "exchange").at(0))};
  for (std::size_t i = 0; i < refreshes.size(); ++i) {
    const auto key = key_of(refreshes[i]);
    keys.insert(key);
    EXPECT_TRUE(refreshes[i].body == R"({"device_id":)" + json_string(records[i].device_id) +
                                         R"(,"idempotency_key":)" + json_string(key) +
                                         R"(,"refresh_credential":)" +
                                         json_string(records[i].refresh_credential.expose()) + "}")
        << "refresh " << i;
  }
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(device().superseded_credentials ==
              (std::vector<std::string>{std::string(records[0].refresh_credential.expose()),
                                        std::string(records[1].refresh_credential.expose())}));

  // A credential from before the last rotation (a restored copy, another process's stale
  // write) comes back into the store.
  put(records[1]);
  ::testing::internal::CaptureStderr();
  const auto reused = run(m_manager->refresh(true));
  const auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reused) << reused.error().code;
  EXPECT_EQ(*reused, signed_out());
  EXPECT_NE(lines.find("response path=refresh status=401"), std::string::npos);
  EXPECT_EQ(stored(), tombstone(records[0].device_id));
  EXPECT_EQ(m_manager->snapshot(), signed_out());
  // Nothing is cached any more, and the tombstone sends nothing.
  const auto before = m_fake.request_count();
  const auto token = run(m_manager->access_token());
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token);
  EXPECT_EQ(m_fake.request_count(), before);
}

// The program started again over the same store signs in by refresh alone, and signs out with
// the refresh's token; a third start finds the tombstone and sends nothing.
TEST_P(ManagerOverHttpTest, RestartSignsInByRefreshAndSignsOutWithItsToken) {
  sign_in(*m_manager);
  const auto first_run = stored().value();
  const auto first_token = device().access_tokens.at(0);
  settle(m_manager);

  auto restarted = new_manager();
  EXPECT_EQ(restarted->snapshot(), signed_out());
  // The auth bridge's refresh at start-up.
  ASSERT_TRUE(run(restarted->refresh()));
  const auto dev = device();
  EXPECT_EQ(restarted->snapshot(), signed_in(dev));
  EXPECT_EQ(stored(), current_record(dev));
  EXPECT_TRUE(dev.superseded_credentials ==
              std::vector<std::string>{std::string(first_run.refresh_credential.expose())});
  EXPECT_EQ(requests_to("POST", "challenges").size(), 1u);
  ASSERT_EQ(requests_to("POST", "refresh").size(), 1u);
  ASSERT_EQ(dev.access_tokens.size(), 2u);
  const auto refreshed_token = dev.access_tokens[1];

  ASSERT_TRUE(run(restarted->logout()));
  expect_logout_with(requests_to("POST", "logout"), refreshed_token);
  // The first run's token was only forgotten, never signed out.
  EXPECT_TRUE(device().access_tokens == std::vector<std::string>{first_token});
  EXPECT_EQ(stored(), tombstone(dev.device_id));
  settle(restarted);

  auto third = new_manager();
  const auto before = m_fake.request_count();
  ASSERT_TRUE(run(third->refresh()));
  EXPECT_EQ(third->snapshot(), signed_out());
  EXPECT_EQ(m_fake.request_count(), before);
  settle(third);
}

// A cancel reaches the service with the challenge's own secret, whether the poll task sleeps
// between polls or waits in a status request the service never answers; either way polling ends
// at once.
TEST_P(ManagerOverHttpTest, CancelEndsTheChallengeAtTheServiceAndThePolling) {
  struct cancel_case {
    const char* why = "";
    bool poll_stalled = false;
  };
  const cancel_case cases[] = {{"between polls", false}, {"during a stalled poll", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.why);
    if (c.poll_stalled) {
      m_fake.script("GET", "challenges/*/status", silent());
    }
    const Pending pending = begin(*m_manager);
    poll(1);
    // One poll per case, received by the service (a stalled one is parked at its limit before it
    // reaches the service).
    const auto polls = i + 1;
    ASSERT_TRUE(
        eventually([&] { return requests_to("GET", "challenges/*/status").size() == polls; }));
    ASSERT_TRUE(parked_for(c.poll_stalled ? 15s : 2s));
    const auto started = m_clock.steady_now();

    const auto cancelled = run(m_manager->cancel_login());
    ASSERT_TRUE(cancelled) << cancelled.error().code;
    EXPECT_EQ(*cancelled, signed_out());
    EXPECT_EQ(m_clock.steady_now(), started);
    const auto challenge = m_fake.challenges().back();
    EXPECT_EQ(challenge.challenge_id, pending.challenge_id);
    EXPECT_EQ(challenge.state, "cancelled");
    const auto cancels = requests_to("POST", "challenges/*/cancel");
    ASSERT_EQ(cancels.size(), i + 1);
    EXPECT_EQ(cancels[i].target,
              std::string(k_base_path) + "/challenges/" + challenge.challenge_id + "/cancel");
    EXPECT_TRUE(cancels[i].body == R"({"idempotency_key":)" + json_string(key_of(cancels[i])) +
                                       R"(,"poll_secret":)" + json_string(challenge.poll_secret) +
                                       "}");
    EXPECT_EQ(cancels[i].header_count("X-Poll-Secret"), 0u);

    // The poll task, and with it a stalled request's limit, is gone: no further poll.
    ASSERT_TRUE(eventually([&] { return m_clock.sleeper_count() == 0; }));
    m_clock.advance(20s);
    EXPECT_EQ(requests_to("GET", "challenges/*/status").size(), polls);
    EXPECT_EQ(m_manager->snapshot(), signed_out());
    EXPECT_EQ(stored(), std::nullopt);
  }
}

// A poll or an exchange the service never finishes fails the sign-in at the 15 s limit on the
// clock, not before; one the service drops fails it at once. Nothing is stored.
TEST_P(ManagerOverHttpTest, StalledOrDroppedSignInRequestsFailTheSignIn) {
  auto dropped = silent();
  dropped.drop_without_answer = true;
  struct fault_case {
    const char* why = "";
    const char* method = "";
    const char* route = "";
    relay_response answer;
    std::size_t polls = 0;  // poll cycles up to the faulty request
    bool at_limit = false;
  };
  const fault_case cases[] = {
      {"a poll without an answer", "GET", "challenges/*/status", silent(), 1, true},
      {"an exchange whose body stalls", "POST", "exchange", cut_after_head(false), 3, true},
      {"a poll closed unanswered", "GET", "challenges/*/status", dropped, 1, false},
      {"an exchange cut off mid-body", "POST", "exchange", cut_after_head(true), 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    m_fake.script(c.method, c.route, c.answer);
    const auto faulty = requests_to(c.method, c.route).size() + 1;
    (void)begin(*m_manager);
    poll(c.polls);
    ASSERT_TRUE(eventually([&] { return requests_to(c.method, c.route).size() == faulty; }));
    const auto started = m_clock.steady_now();
    if (c.at_limit) {
      ASSERT_TRUE(parked_for(15s));
      m_clock.advance(15s - 1ms);
      // Given the wire time to answer, if it were to.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(std::holds_alternative<Pending>(m_manager->snapshot().value));
      m_clock.advance(1ms);
      ASSERT_TRUE(eventually([&] {
        return m_manager->snapshot() ==
               DeviceAuthState{Failed{"network_error", std::string(k_limit_message)}};
      })) << ::testing::PrintToString(m_manager->snapshot());
    } else {
      ASSERT_TRUE(
          eventually([&] { return std::holds_alternative<Failed>(m_manager->snapshot().value); }));
      const auto failed = std::get<Failed>(m_manager->snapshot().value);
      EXPECT_EQ(failed.code, "network_error");
      EXPECT_NE(failed.message, k_limit_message);
      EXPECT_EQ(m_clock.steady_now(), started);
    }
    EXPECT_TRUE(eventually([&] { return m_clock.sleeper_count() == 0; }));
    EXPECT_EQ(stored(), std::nullopt);
    m_manager->reset();
  }
}

// What a caller's request that the service never answers leaves behind once the 15 s limit ends
// it: a refresh fails and keeps the signed-in record; a sign-out still succeeds, its tombstone
// already written; a challenge that is never created leaves the desktop signed out.
TEST_P(ManagerOverHttpTest, CallersRequestsEndAtTheLimit) {
  enum class left { nothing, the_record, a_tombstone };
  struct call_case {
    const char* why = "";
    const char* route = "";
    bool signed_in_first = false;
    std::function<boost::asio::awaitable<std::string>(DeviceAuthManager&)> call;
    std::string outcome;
    left store = left::nothing;
  };
  const auto outcome = [](auto op) -> boost::asio::awaitable<std::string> {
    auto answered = co_await std::move(op);
    if (!answered) {
      co_return "error " + answered.error().code + ": " + answered.error().message;
    }
    co_return "state " + std::string(status_text(*answered));
  };
  const std::string limit_error = "error network_error: " + std::string(k_limit_message);
  const call_case cases[] = {
      {"create", "challenges", false,
       [&](DeviceAuthManager& m) {
         return outcome(m.begin_login(std::string(k_installation_id), std::string(k_device_name),
                                      "windows", std::string(k_app_version)));
       },
       limit_error, left::nothing},
      {"refresh", "refresh", true, [&](DeviceAuthManager& m) { return outcome(m.refresh(true)); },
       limit_error, left::the_record},
      {"logout", "logout", true, [&](DeviceAuthManager& m) { return outcome(m.logout()); },
       "state signed_out", left::a_tombstone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto manager = new_manager();
    if (c.signed_in_first) {
      sign_in(*manager);
    }
    const auto before = stored();
    const auto state_before = manager->snapshot();
    m_fake.script("POST", c.route, silent());
    const auto sent = requests_to("POST", c.route).size() + 1;
    auto pending = start(c.call(*manager));
    ASSERT_TRUE(eventually([&] { return requests_to("POST", c.route).size() == sent; }));
    ASSERT_TRUE(parked_for(15s));
    m_clock.advance(15s - 1ms);
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    m_clock.advance(1ms);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), c.outcome);
    switch (c.store) {
      case left::nothing:
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_EQ(manager->snapshot(), signed_out());
        break;
      case left::the_record:
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(manager->snapshot(), state_before);
        break;
      case left::a_tombstone:
        EXPECT_EQ(stored(), tombstone(before.value().device_id));
        EXPECT_EQ(manager->snapshot(), signed_out());
        break;
    }
    settle(manager);
    remove_entry();
  }
}

}  // namespace
}  // namespace quillora::device_auth::http_testing
