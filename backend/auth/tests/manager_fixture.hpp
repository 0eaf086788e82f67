#pragma once

// The desktop auth manager against the fake desktop API in virtual time, its refresh token in a
// memory store the test can look into and make fail.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backend/auth/desktop_auth_manager.hpp"
#include "backend/auth/secret_store.hpp"
#include "backend/auth/tests/desktop_api_fixture.hpp"
#include "backend/auth/tests/printers.hpp"
#include "backend/credentials/credential_store.hpp"
#include "backend/credentials/memory_store.hpp"

namespace quillora::auth::testing_support {

using namespace std::chrono_literals;

inline constexpr std::string_view k_device_name = "Test Desktop";

inline DesktopAuthSnapshot failed_with(const DesktopAuthError& error) {
  return DesktopAuthSnapshot{
      DesktopAuthFailure{std::string(error.code), std::string(error.message)}};
}

class ManagerFixture : public DesktopApiFixture {
 public:
  DesktopAuthManager& manager() {
    if (!m_manager)
      m_manager = DesktopAuthManager::create(client_pointer(), m_store, std::string(k_device_name));
    return *m_manager;
  }
  std::shared_ptr<const DesktopApiClient> client_pointer() {
    (void)client();
    return m_client;
  }

  // The stored refresh token's text, read past the manager.
  std::optional<std::string> stored_token() const {
    auto read = m_backend->read(k_secret_service, k_refresh_token_account);
    if (!read)
      return std::nullopt;
    return std::string(read->expose());
  }
  void store_token(std::string_view token) {
    ASSERT_TRUE(m_backend->write(k_secret_service, k_refresh_token_account,
                                 credentials::secret_string(token)));
  }
  // A session the server made earlier for this installation, its refresh token stored.
  std::string stored_session() {
    const auto session = m_fake->issue_session(m_key->public_key_text());
    store_token(session.refresh_token);
    return session.refresh_token;
  }

  std::string status() { return std::string(status_text(manager().snapshot())); }
  bool wait_for_status(std::string_view wanted) {
    return quillora::testing::poll_until(
        10s, [&] { return status() == wanted; }, 1ms);
  }

  // True once the pairing's poll task sleeps, no longer than one interval, among `sleepers`
  // sleepers in all (the poll task alone: no request and its limit in flight).
  bool wait_for_poll_sleep(std::size_t sleepers = 1) {
    return quillora::testing::poll_until(
        10s,
        [&] {
          const auto next = m_clock.next_deadline();
          return m_clock.sleeper_count() == sleepers && next &&
                 *next - m_clock.steady_now() <= k_pairing_poll_interval;
        },
        1ms);
  }
  // Lets the poll task poll `times` times, each after it sleeps again.
  void advance_polls(int times, std::size_t sleepers = 1) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(wait_for_poll_sleep(sleepers)) << "poll " << i;
      const auto before = m_fake->request_count();
      m_clock.advance(*m_clock.next_deadline() - m_clock.steady_now());
      ASSERT_TRUE(m_fake->wait_for_requests(before + 1, 10s)) << "poll " << i;
    }
  }
  // Starts a superseding operation and returns once it has moved the generation pair on (so that
  // a poll task woken after this sees itself superseded).
  template <class T>
  std::future<T> start_superseding(boost::asio::awaitable<T> op) {
    const auto before = manager().generation();
    auto pending = start(std::move(op));
    EXPECT_TRUE(quillora::testing::poll_until(
        10s, [&] { return manager().generation().first > before.first; }, 1ms));
    return pending;
  }

  // Pairs through the fake (approved on its third poll) and waits for the signed-in snapshot.
  void sign_in_by_pairing() {
    const auto created = run(manager().create_pairing());
    ASSERT_TRUE(created) << created.error();
    advance_polls(3);
    ASSERT_TRUE(wait_for_status("signedIn")) << manager().snapshot();
    ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock.sleeper_count() == 0; }));
  }

  // Requests of `line` ("POST sessions/refresh") so far.
  std::size_t count_requests(std::string_view line) const {
    std::size_t n = 0;
    for (const auto& l : m_fake->request_lines())
      n += l == line ? 1 : 0;
    return n;
  }

  std::shared_ptr<credentials::memory_store> m_backend =
      std::make_shared<credentials::memory_store>();
  std::shared_ptr<const SecretStore> m_store =
      make_secret_store([backend = m_backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
  std::shared_ptr<DesktopAuthManager> m_manager;
};

}  // namespace quillora::auth::testing_support
