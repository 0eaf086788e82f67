#pragma once

// The device-auth manager as the program builds it (the edge client, the device credential store
// and the manager) against the fake hosted functions on 127.0.0.1, over http or TLS, with the
// device credential in the memory store or in a real Secret Service. The HTTP runs in real time on
// a pool of four threads; the manual clock holds the poll interval and the requests' 15 s limit,
// and moves only when the test says so. The fake lists every secret it issues for the scan of the
// suite's output.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/credentials/credential_store.hpp"
#include "backend/device_auth/manager.hpp"
#include "backend/device_auth/tests/printers.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/io_thread_pool.hpp"

namespace quillora::device_auth::http_testing {

using namespace std::chrono_literals;

// Where the device credential lives and how the hosted functions are reached.
struct wire_setup {
  std::string name;
  bool tls = false;
  std::function<std::shared_ptr<credentials::credential_store>()> make_store;

  friend void PrintTo(const wire_setup& s, std::ostream* os) { *os << s.name; }
};

// The memory store and the Secret Service, each over http and over TLS.
[[nodiscard]] std::vector<wire_setup> wire_setups(
    const std::string& store_name,
    const std::function<std::shared_ptr<credentials::credential_store>()>& make_store);

// What the sign-in flow sends with a new challenge.
inline constexpr std::string_view k_installation_id = "inst-4f1e";
inline constexpr std::string_view k_device_name = "Test Desk";
inline constexpr std::string_view k_app_version = "1.4.2";
// The challenges' expiry: ten minutes after the manual clock's start.
inline constexpr std::string_view k_expires_at = "2024-01-01T00:10:00Z";
// What a request that outlives its limit fails with.
inline constexpr std::string_view k_limit_message =
    "The device-auth request did not finish within 15 s";

// Whether `text` is a version 4 UUID in its 36-character lower-case hyphenated form.
[[nodiscard]] bool is_uuid_v4(std::string_view text);

// Each test starts and ends with the device credential's entry absent (a keyring keeps its
// entries for the life of the suite).
class ManagerOverHttpTest : public ::testing::TestWithParam<wire_setup> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A manager as the program builds it at start-up, with an edge client and a device credential
  // store of its own over this test's back end: a second one is the program started again.
  [[nodiscard]] std::shared_ptr<DeviceAuthManager> new_manager();
  // Resets `manager` and waits until no task of it sleeps or holds it any more.
  void settle(const std::shared_ptr<DeviceAuthManager>& manager);

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 30s);
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }
  // Waits (in real time, for the pool's threads and the wire) until `done` holds.
  static bool eventually(const std::function<bool()>& done);
  // True once exactly one task sleeps on the clock, due `after` from now: the poll task between
  // polls (2 s), or a request waiting at its limit (15 s).
  bool parked_for(runtime::clock::duration after);

  // begin_login with the program's texts; the answer must be "pending".
  [[nodiscard]] Pending begin(DeviceAuthManager& manager);
  // Lets `polls` poll cycles run: each waits until the poll task sleeps, then moves 2 s.
  void poll(std::size_t polls);
  // begin, three polls (the fake approves the third), the exchange and the store: signed in.
  void sign_in(DeviceAuthManager& manager);

  [[nodiscard]] std::optional<CredentialRecord> stored() const;
  void put(const std::optional<CredentialRecord>& record) const;
  void remove_entry() const;

  // The requests the fake received whose route matches `route` (as fake_hosted_functions::script
  // matches it), in order.
  [[nodiscard]] std::vector<quillora::testing::recorded_request> requests_to(
      std::string_view method, std::string_view route) const;
  // The one device the fake signed in.
  [[nodiscard]] quillora::testing::hosted_device device() const;
  // The most recent secret the fake issued that starts with `prefix` ("xt-": exchange tokens).
  [[nodiscard]] std::string last_issued(std::string_view prefix) const;

  // The pool outlives the clock, the clock the fake's clients and the managers.
  quillora::testing::io_thread_pool m_pool{4};
  runtime::manual_clock m_clock;
  quillora::testing::fake_hosted_functions m_fake;
  std::shared_ptr<credentials::credential_store> m_backend = GetParam().make_store();
  std::shared_ptr<DeviceAuthManager> m_manager;

 public:
  ManagerOverHttpTest();
};

}  // namespace quillora::device_auth::http_testing
