#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/auth/desktop_api_client.hpp"
#include "backend/auth/desktop_auth_error.hpp"
#include "backend/auth/desktop_auth_snapshot.hpp"
#include "backend/auth/desktop_records.hpp"
#include "backend/auth/secret_store.hpp"
#include "backend/credentials/secret_string.hpp"
#include "backend/entitlement/account_entitlement.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/watch.hpp"
#include "backend/text/rfc3339.hpp"

// The one holder of desktop pairing's state for the whole process run: the sign-in snapshot it
// publishes, the kept registration, the desktop session, the pending pairing with its poll task,
// and the stored refresh token. Every operation that supersedes the running ones moves the
// generation pair on; an operation or task whose pair is no longer current publishes nothing and
// ends as cancelled at its next check, so the latest operation always owns the snapshot.
//
// Threads: every operation is a coroutine on the caller's executor (the run-time's workers); the
// poll task of a pairing runs on a strand of its own; the credential store is reached only on the
// blocking pool. Locks, wherever several are held, are taken in this order: registration before
// state; refresh, credential, snapshot, state. The state lock is never held across a request or a
// store call.
//
// Lifetime: shared (`create`); the poll task holds it only weakly while it sleeps. The client's
// clock must outlive the manager and its tasks.
namespace quillora::auth {

// The values of the two generation counters that an operation produced; current while both
// counters still hold them.
struct generation_pair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  friend bool operator==(const generation_pair&, const generation_pair&) = default;
};

// The desktop session: kept in memory only, while the desktop is signed in.
struct DesktopSession {
  credentials::secret_string access_token;
  std::string device_id;
  std::uint64_t epoch = 0;  // the session epoch its commit produced
  text::utc_time expires_at;
};

// A usable access token and where it belongs.
struct DesktopSessionAccess {
  std::string registered_id;  // the kept registration's id
  credentials::secret_string access_token;
  std::uint64_t epoch = 0;
};

// The poll interval of a pairing.
inline constexpr std::chrono::seconds k_pairing_poll_interval{2};

class DesktopAuthManager : public std::enable_shared_from_this<DesktopAuthManager> {
 public:
  // Signed out, nothing kept, both counters 0. The device name is the registration's
  // "displayName" (the normalised computer name).
  [[nodiscard]] static std::shared_ptr<DesktopAuthManager> create(
      std::shared_ptr<const DesktopApiClient> client, std::shared_ptr<const SecretStore> store,
      std::string device_name);

  DesktopAuthManager(const DesktopAuthManager&) = delete;
  DesktopAuthManager& operator=(const DesktopAuthManager&) = delete;

  // The operations of the desktop pairing runtime, each success or a DesktopAuthError.
  // Registers, restores the session from the stored refresh token and loads the entitlement.
  boost::asio::awaitable<desktop_result<void>> start();
  // Creates a pairing at the server, publishes "pairing" and polls it in a task of its own.
  boost::asio::awaitable<desktop_result<void>> create_pairing();
  // Abandons the pending pairing (telling the server) and publishes "signedOut".
  boost::asio::awaitable<desktop_result<void>> cancel_pairing();
  // Ends the session at the server and here, deletes the stored token, publishes "signedOut".
  boost::asio::awaitable<desktop_result<void>> logout();
  // Reads the account's entitlement (renewing the access token once after a 401) and publishes
  // it as the signed-in account.
  boost::asio::awaitable<desktop_result<entitlement::AccountEntitlement>> entitlements();

  // The current snapshot, at once.
  [[nodiscard]] DesktopAuthSnapshot snapshot() const { return m_snapshot.value(); }
  // A receiver that has seen the current snapshot and is woken by every later publication.
  [[nodiscard]] runtime::watch<DesktopAuthSnapshot>::receiver subscribe() const {
    return m_snapshot.subscribe();
  }

  // The parts of the operations, public for their tests.

  // Sends the registration and keeps the checked answer; a failure keeps the earlier one.
  boost::asio::awaitable<desktop_result<RegisterResponse>> register_installation();
  // A usable session: from memory when a stale epoch is given and a newer, unexpired session is
  // there; otherwise by a refresh, which rotates the stored token before the new access token is
  // handed out. A 401 revokes the session (when its epoch is still the one refreshed).
  boost::asio::awaitable<desktop_result<DesktopSessionAccess>> ensure_session(
      std::optional<std::uint64_t> stale_epoch, std::optional<generation_pair> guard);
  // Revokes the session of epoch `epoch` (moving the generation pair on, clearing it, publishing
  // "revoked" and deleting the stored token); nothing when the epoch has moved on.
  boost::asio::awaitable<void> revoke_session(std::uint64_t epoch);

  // The refresh-token store, on the blocking pool; failures are `credential_storage_failed`.
  boost::asio::awaitable<desktop_result<std::optional<credentials::secret_string>>>
  read_refresh_token();
  boost::asio::awaitable<desktop_result<void>> store_refresh_token(
      credentials::secret_string token);
  boost::asio::awaitable<desktop_result<void>> delete_refresh_token();
  // Deletes the stored token only when it is exactly `token`.
  boost::asio::awaitable<desktop_result<void>> delete_refresh_token_if_equal(
      const credentials::secret_string& token);

  // What the counters say, for tests: the next `bump` yields {first + 1, second + 1}.
  [[nodiscard]] generation_pair generation() const noexcept;
  // The state as it is between operations, for tests (waits, spinning, for the state lock).
  [[nodiscard]] std::uint64_t session_epoch_for_test();
  [[nodiscard]] std::optional<RegisterResponse> registration_for_test();
  [[nodiscard]] bool has_session_for_test();

  // Use `create`.
  DesktopAuthManager(std::shared_ptr<const DesktopApiClient> client,
                     std::shared_ptr<const SecretStore> store, std::string device_name);

 private:
  struct pending_pairing {
    std::string id;
    runtime::join_handle<desktop_result<void>> task;
  };

  // Guarded by m_state_lock.
  struct manager_state {
    std::optional<RegisterResponse> registration;
    std::optional<DesktopSession> session;
    std::optional<pending_pairing> pairing;
    std::uint64_t session_epoch = 0;
  };

  using task_handle = std::optional<runtime::join_handle<desktop_result<void>>>;

  runtime::async_mutex::guard state_for_test();

  // Publication and the generation pair (the counters change only under the snapshot lock).
  void publish(DesktopAuthSnapshot snapshot);
  void publish_failed(const DesktopAuthError& error);
  // The caller holds the snapshot lock.
  void publish_failed_if_current(generation_pair pair, const DesktopAuthError& error);
  boost::asio::awaitable<void> publish_if_current(generation_pair pair,
                                                  DesktopAuthSnapshot snapshot);
  boost::asio::awaitable<void> fail_if_current(generation_pair pair, std::string_view code,
                                               std::string_view message);
  boost::asio::awaitable<void> fail_if_current(generation_pair pair, const DesktopAuthError& error);
  generation_pair bump() noexcept;
  [[nodiscard]] bool is_current(generation_pair pair) const noexcept;

  // Under the state lock.
  [[nodiscard]] std::optional<DesktopSessionAccess> cached_session_locked(
      std::uint64_t stale_epoch) const;
  void clear_session_locked();

  // Waits for a superseded poll task and collects its output.
  boost::asio::awaitable<desktop_result<void>> await_superseded_pairing(bool publish_on_failure,
                                                                        generation_pair pair,
                                                                        task_handle task);
  boost::asio::awaitable<desktop_result<void>> publish_signed_in(
      std::optional<generation_pair> guard, entitlement::AccountEntitlement account,
      std::uint64_t epoch);

  // The poll task of one pairing, and its part after an approval.
  static boost::asio::awaitable<desktop_result<void>> poll_task(
      std::weak_ptr<DesktopAuthManager> manager, runtime::clock& clock, std::string registered_id,
      std::string pairing_id, runtime::clock::steady_time deadline, generation_pair pair);
  boost::asio::awaitable<desktop_result<void>> complete_pairing(generation_pair pair,
                                                                std::string registered_id,
                                                                std::string pairing_id);

  const std::shared_ptr<const DesktopApiClient> m_client;
  const std::string m_device_name;
  const std::shared_ptr<const SecretStore> m_store;
  runtime::watch<DesktopAuthSnapshot>::sender m_snapshot;

  runtime::async_mutex m_state_lock;
  manager_state m_state;  // guarded by m_state_lock
  runtime::async_mutex m_snapshot_lock;
  runtime::async_mutex m_registration_lock;
  runtime::async_mutex m_refresh_lock;
  runtime::async_mutex m_credential_lock;
  std::atomic<std::uint64_t> m_first_generation{0};
  std::atomic<std::uint64_t> m_second_generation{0};
};

}  // namespace quillora::auth
