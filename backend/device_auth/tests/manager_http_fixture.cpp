/*
 * Builds managers over a fake HTTP or TLS service and gives the tests their shared steps: wait,
 * poll, sign in, inspect. Managers and the store helpers each open their own device credential
 * store, but all go through one back end, so a record outlives the manager that wrote it.
 * Time-driven steps first wait until a task sleeps on the manual clock and only then advance it.
 * Results come from two places: the stored record and the fake's own lists of requests, devices
 * and secrets.
 */
#include "backend/device_auth/tests/manager_http_fixture.hpp"

#include <algorithm>
#include <utility>

#include "backend/credentials/credential_access.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/device_auth/edge_client.hpp"
#include "testing/polling.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::device_auth::http_testing {

namespace {

quillora::testing::hosted_functions_options hosted_options(bool tls) {
  quillora::testing::hosted_functions_options o;
  if (tls) {
    o.tls_identity = quillora::testing::get_test_certificates().localhost;
  }
  o.device_auth.expires_at = std::string(k_expires_at);
  return o;
}

// The fake's route of a recorded request matches `pattern` segment by segment ("*": any one).
bool route_matches(std::string_view pattern, std::string_view route) {
  for (;;) {
    const auto p = pattern.find('/');
    const auto r = route.find('/');
    const auto want = pattern.substr(0, p);
    const auto have = route.substr(0, r);
    if (want != "*" && want != have) {
      return false;
    }
    if (p == std::string_view::npos || r == std::string_view::npos) {
      // At least one side has ended here, so equality means both have: "exchange" does not match
      // "exchange/x".
      return p == r;
    }
    pattern.remove_prefix(p + 1);
    route.remove_prefix(r + 1);
  }
}

}  // namespace

std::vector<wire_setup> wire_setups(
    const std::string& store_name,
    const std::function<std::shared_ptr<credentials::credential_store>()>& make_store) {
  return {{store_name + "_http", false, make_store}, {store_name + "_tls", true, make_store}};
}

bool is_uuid_v4(std::string_view text) {
  // Fixing the length first keeps the indexes 14 and 19 below in range.
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit, and index 19 the variant, whose two top bits 10 allow only
  // 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

ManagerOverHttpTest::ManagerOverHttpTest() : m_fake(hosted_options(GetParam().tls)) {
  // Built in the body because new_manager needs the fake's address, the clock and the back end,
  // all members initialised by then.
  m_manager = new_manager();
}

void ManagerOverHttpTest::SetUp() {
  remove_entry();
}

void ManagerOverHttpTest::TearDown() {
  // Settling comes first, since a task still running could write a record after the entry was
  // removed.
  settle(m_manager);
  remove_entry();
}

std::shared_ptr<DeviceAuthManager> ManagerOverHttpTest::new_manager() {
  edge_client_options options;
  if (GetParam().tls) {
    options.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
  }
  auto client = EdgeClient::create(m_fake.base_url(), m_clock, std::move(options));
  EXPECT_TRUE(client) << client.error().code << ": " << client.error().message;
  auto store = std::make_shared<DeviceCredentialStore>(
      [backend = m_backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
  return std::make_shared<DeviceAuthManager>(client ? *client : nullptr, std::move(store), m_clock);
}

void ManagerOverHttpTest::settle(const std::shared_ptr<DeviceAuthManager>& manager) {
  // A reset ends the poll task at its next wait; a woken task may still run its last steps on
  // the pool, so the wait lasts until nothing but the test holds the manager.
  manager->reset();
  // The manager arrives by reference and adds no count; a caller holding a second copy would make
  // this wait run out and fail.
  EXPECT_TRUE(eventually([&] { return m_clock.sleeper_count() == 0 && manager.use_count() == 1; }));
}

bool ManagerOverHttpTest::eventually(const std::function<bool()>& done) {
  return quillora::testing::poll_until(10s, done, 1ms);
}

bool ManagerOverHttpTest::parked_for(runtime::clock::duration after) {
  return eventually([&] {
    return m_clock.sleeper_count() == 1 && m_clock.next_deadline() == m_clock.steady_now() + after;
  });
}

Pending ManagerOverHttpTest::begin(DeviceAuthManager& manager) {
  auto answered =
      run(manager.begin_login(std::string(k_installation_id), std::string(k_device_name), "windows",
                              std::string(k_app_version)));
  EXPECT_TRUE(answered) << (answered ? "" : answered.error().code);
  if (!answered) {
    // A failed expectation does not stop the caller, which goes on with an empty Pending.
    return {};
  }
  const auto* pending = std::get_if<Pending>(&answered->value);
  EXPECT_NE(pending, nullptr) << ::testing::PrintToString(*answered);
  return pending != nullptr ? *pending : Pending{};
}

void ManagerOverHttpTest::poll(std::size_t polls) {
  for (std::size_t i = 0; i < polls; ++i) {
    // Advancing before the task sleeps would lose the step: its 2 s would then count from the
    // later time. The last poll may still be in progress on return.
    ASSERT_TRUE(parked_for(2s)) << "poll " << i + 1;
    m_clock.advance(2s);
  }
}

void ManagerOverHttpTest::sign_in(DeviceAuthManager& manager) {
  (void)begin(manager);
  poll(3);
  // Waiting for zero sleepers as well ensures that no poll or request limit is left on the clock.
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<SignedIn>(manager.snapshot().value) &&
           m_clock.sleeper_count() == 0;
  })) << ::testing::PrintToString(manager.snapshot());
}

std::optional<CredentialRecord> ManagerOverHttpTest::stored() const {
  const DeviceCredentialStore store(
      [backend = m_backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
  auto loaded = store.load();
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().code);
  // An absent entry and a failed load both give nullopt, but only the failure is reported.
  return loaded ? *loaded : std::nullopt;
}

void ManagerOverHttpTest::put(const std::optional<CredentialRecord>& record) const {
  const DeviceCredentialStore store(
      [backend = m_backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
  // The swap expects the record just read, so a write by a manager in between makes it fail rather
  // than be overwritten.
  const auto swapped = store.compare_and_swap(stored(), record);
  ASSERT_TRUE(swapped && *swapped);
}

void ManagerOverHttpTest::remove_entry() const {
  auto e =
      credentials::open_entry(m_backend, k_device_credential_service, k_device_credential_account);
  ASSERT_TRUE(e);
  (void)credentials::delete_secret(*e);
}

std::vector<quillora::testing::recorded_request> ManagerOverHttpTest::requests_to(
    std::string_view method, std::string_view route) const {
  std::vector<quillora::testing::recorded_request> out;
  for (auto& r : m_fake.requests()) {
    // A request without a route is skipped.
    const auto at = m_fake.route_of(r);
    if (r.method == method && at && route_matches(route, *at)) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

quillora::testing::hosted_device ManagerOverHttpTest::device() const {
  const auto devices = m_fake.devices();
  EXPECT_EQ(devices.size(), 1u);
  return devices.empty() ? quillora::testing::hosted_device{} : devices.front();
}

std::string ManagerOverHttpTest::last_issued(std::string_view prefix) const {
  const auto secrets = m_fake.issued_secrets();
  // Searches backwards, so the latest match wins; without one, the test fails and gets an empty
  // string.
  const auto found = std::find_if(secrets.rbegin(), secrets.rend(),
                                  [&](const std::string& s) { return s.starts_with(prefix); });
  EXPECT_NE(found, secrets.rend()) << prefix;
  return found != secrets.rend() ? *found : std::string();
}

}  // namespace quillora::device_auth::http_testing
