#pragma once

// The device-auth manager over the scripted API and a memory store, on a pool of four threads and
// the manual clock. Time moves only when the test says so. Every secret the suite issues holds
// the marker, and CTest scans the suite's whole output for it.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "backend/credentials/memory_store.hpp"
#include "backend/device_auth/manager.hpp"
#include "backend/device_auth/tests/printers.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/scripted_device_auth_api.hpp"

namespace quillora::device_auth::manager_testing {

using namespace std::chrono_literals;
using credentials::secret_string;

inline constexpr std::string_view k_secret_marker = "sEcReT";

inline secret_string secret(std::string_view kind) {
  return secret_string(std::string(kind) + "-" + std::string(k_secret_marker));
}

inline CredentialRecord active(std::string device_id, std::string_view credential) {
  return CredentialRecord{1, std::move(device_id), secret(credential), CredentialState::active};
}

inline CredentialRecord tombstone(std::string device_id) {
  return CredentialRecord{1, std::move(device_id), secret_string(), CredentialState::tombstone};
}

inline TokenResponse token_answer(std::string device_id, std::string_view access,
                                  std::optional<std::string_view> rotated,
                                  std::optional<std::string> display = std::string("Ada")) {
  TokenResponse t;
  t.access_token = secret(access);
  t.device_id = std::move(device_id);
  if (rotated) {
    t.refresh_credential = secret(*rotated);
  }
  if (display) {
    t.account = Account{*display};
  }
  return t;
}

inline EdgeError refused(std::uint16_t status, std::string code) {
  return EdgeError::with_status(status, std::move(code), "Refused by the test");
}

inline EdgeError network_error() {
  return EdgeError::create("network_error", "Network request failed: connection reset");
}

inline CreateResponse challenge(std::string id, std::string expires_at) {
  return CreateResponse{std::move(id), secret("manual"), secret("qr-uri"), std::move(expires_at),
                        secret("poll")};
}

inline DeviceAuthState signed_out() {
  return DeviceAuthState{SignedOut{}};
}

class ManagerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Ends the poll task, whose sleep would otherwise outlast the test's objects. Leaving the
    // clock's sleepers is not enough: a woken task may still be running its last steps on the
    // pool, with the clock in use, so the wait lasts until no task holds the manager any more.
    m_manager->reset();
    EXPECT_TRUE(quillora::testing::poll_until(
        5s, [&] { return m_clock.sleeper_count() == 0 && m_manager.use_count() == 1; }));
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 10s);
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }

  // Waits (in real time, for the pool's threads) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    return quillora::testing::poll_until(5s, done, 1ms);
  }
  bool sleepers(std::size_t n) {
    return eventually([&] { return m_clock.sleeper_count() == n; });
  }

  void put(const std::optional<CredentialRecord>& record) {
    auto current = m_store->load();
    ASSERT_TRUE(current);
    ASSERT_TRUE(m_store->compare_and_swap(*current, record).value());
  }
  std::optional<CredentialRecord> stored() const { return m_store->load().value(); }

  // Replaces the stored record with another active one at every read, after the read took its
  // value: every compare-and-swap then meets a record other than the one just loaded.
  void change_record_on_every_read() {
    m_backend->set_read_hook([n = 0](std::string_view, std::string_view,
                                     std::optional<std::string>& bytes) mutable {
      ++n;
      bytes =
          std::string(write_credential_record(active("dev-other-" + std::to_string(n), "rc-other"))
                          .value()
                          .expose());
    });
  }

  // Caches a token by a successful refresh of a stored active record.
  void sign_in_by_refresh(std::string_view access = "at-1") {
    put(active("dev-1", "rc-1"));
    m_api->script_refresh({token_answer("dev-1", access, "rc-2")});
    ASSERT_TRUE(run(m_manager->refresh(false)));
  }

  quillora::testing::io_thread_pool m_pool{4};
  runtime::manual_clock m_clock;
  std::shared_ptr<credentials::memory_store> m_backend =
      std::make_shared<credentials::memory_store>();
  std::shared_ptr<const DeviceCredentialStore> m_store = std::make_shared<DeviceCredentialStore>(
      [backend = m_backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
  std::shared_ptr<scripted_api> m_api = std::make_shared<scripted_api>(m_clock);
  std::shared_ptr<DeviceAuthManager> m_manager =
      std::make_shared<DeviceAuthManager>(m_api, m_store, m_clock);
};

}  // namespace quillora::device_auth::manager_testing
