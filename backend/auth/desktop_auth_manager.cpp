// The desktop auth manager's members: construction, publication, the generation pair, the
// refresh-token store, the registration and the two steps that start, pairing and logout share.
#include "backend/auth/desktop_auth_manager.hpp"
#include "backend/auth/desktop_values.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "backend/auth/desktop_api_requests.hpp"
#include "backend/runtime/blocking.hpp"

namespace quillora::auth {

using boost::asio::awaitable;
using credentials::secret_string;

std::shared_ptr<DesktopAuthManager> DesktopAuthManager::create(
    std::shared_ptr<const DesktopApiClient> client, std::shared_ptr<const SecretStore> store,
    std::string device_name) {
  return std::make_shared<DesktopAuthManager>(std::move(client), std::move(store),
                                              std::move(device_name));
}

// The watch begins with a default snapshot, and only the first half of the created pair, the one
// that sends, is kept.
DesktopAuthManager::DesktopAuthManager(std::shared_ptr<const DesktopApiClient> client,
                                       std::shared_ptr<const SecretStore> store,
                                       std::string device_name)
    : m_client(std::move(client)),
      m_device_name(std::move(device_name)),
      m_store(std::move(store)),
      m_snapshot(runtime::watch<DesktopAuthSnapshot>::create(DesktopAuthSnapshot{}).first) {}

// Neither locks nor compares generations: the caller should hold m_snapshot_lock, as
// publish_if_current and publish_signed_in do.
void DesktopAuthManager::publish(DesktopAuthSnapshot snapshot) {
  m_snapshot.send(std::move(snapshot));
}

// The snapshot owns copies of both texts; the error's status is not carried over.
void DesktopAuthManager::publish_failed(const DesktopAuthError& error) {
  publish(
      DesktopAuthSnapshot{DesktopAuthFailure{std::string(error.code), std::string(error.message)}});
}

// For callers that already hold m_snapshot_lock, such as logout; publish_if_current takes the lock
// itself.
void DesktopAuthManager::publish_failed_if_current(generation_pair pair,
                                                   const DesktopAuthError& error) {
  if (is_current(pair))
    publish_failed(error);
}

awaitable<void> DesktopAuthManager::publish_if_current(generation_pair pair,
                                                       DesktopAuthSnapshot snapshot) {
  auto snapshot_guard = co_await m_snapshot_lock.lock();
  // Compared and sent under one lock. Logout bumps under the same lock, so a snapshot of an
  // operation it superseded cannot appear after its bump.
  if (is_current(pair))
    publish(std::move(snapshot));
}

// A braced temporary in a co_await expression is destroyed twice by GCC 12: the snapshot is
// named first.
awaitable<void> DesktopAuthManager::fail_if_current(generation_pair pair, std::string_view code,
                                                    std::string_view message) {
  DesktopAuthSnapshot failed{DesktopAuthFailure{std::string(code), std::string(message)}};
  co_await publish_if_current(pair, std::move(failed));
}

awaitable<void> DesktopAuthManager::fail_if_current(generation_pair pair,
                                                    const DesktopAuthError& error) {
  co_await fail_if_current(pair, error.code, error.message);
}

// fetch_add returns the old value, so 1 is added to get the new one: with the counters at 4 and 7
// the result is {5, 8}, and an earlier {4, 7} stops being current. The counters move one after the
// other, not as a unit.
generation_pair DesktopAuthManager::bump() noexcept {
  generation_pair pair;
  pair.first = m_first_generation.fetch_add(1) + 1;
  pair.second = m_second_generation.fetch_add(1) + 1;
  return pair;
}

bool DesktopAuthManager::is_current(generation_pair pair) const noexcept {
  // Both halves must match; a move of either counter makes the pair stale.
  return m_first_generation.load() == pair.first && m_second_generation.load() == pair.second;
}

generation_pair DesktopAuthManager::generation() const noexcept {
  return {m_first_generation.load(), m_second_generation.load()};
}

// Spins because a plain function cannot co_await the lock. It blocks the calling thread, so it
// must not run on a thread that the lock's holder needs in order to go on.
runtime::async_mutex::guard DesktopAuthManager::state_for_test() {
  for (;;) {
    if (auto guard = m_state_lock.try_lock())
      return std::move(*guard);
    std::this_thread::yield();
  }
}

std::uint64_t DesktopAuthManager::session_epoch_for_test() {
  const auto guard = state_for_test();
  return m_state.session_epoch;
}

std::optional<RegisterResponse> DesktopAuthManager::registration_for_test() {
  // Held until the returned copy has been made.
  const auto guard = state_for_test();
  return m_state.registration;
}

bool DesktopAuthManager::has_session_for_test() {
  const auto guard = state_for_test();
  return m_state.session.has_value();
}

// Needs m_state_lock. The caller passes the epoch of the session it found unusable: with
// stale_epoch 3, a cached session of epoch 3 gives nothing, while one of epoch 4 is returned if it
// has not expired and a registration exists.
std::optional<DesktopSessionAccess> DesktopAuthManager::cached_session_locked(
    std::uint64_t stale_epoch) const {
  const auto& session = m_state.session;
  if (!session || session->epoch == stale_epoch || !m_state.registration ||
      as_utc_time(m_client->clock().system_now()) >= session->expires_at)
    return std::nullopt;
  return DesktopSessionAccess{m_state.registration->id,
                              secret_string(session->access_token.expose()), session->epoch};
}

void DesktopAuthManager::clear_session_locked() {
  m_state.session.reset();
  // Raised even when no session was cached, so each clearing leaves a different number behind.
  ++m_state.session_epoch;
}

// Each store call runs on the blocking pool; one that throws instead of returning counts as a
// failure. The calls capture only what is trivially destroyed (the store, which the manager keeps,
// and the token, which this operation's frame keeps until the call has returned): a capture that
// needs destroying was seen released twice on its way through run_blocking in this build (GCC 12,
// under valgrind).
awaitable<desktop_result<std::optional<secret_string>>> DesktopAuthManager::read_refresh_token() {
  using read_result = boost::system::result<std::optional<secret_string>, SecretStoreError>;
  auto read = co_await runtime::run_blocking([store = m_store.get()]() -> read_result {
    try {
      return store->get(k_refresh_token_account);
    } catch (const std::exception&) {
      return SecretStoreError::read;
    }
  });
  // The result tells whether the store could be read, the optional inside it whether a token was
  // there: an empty store is a success without a value.
  if (!read)
    co_return DesktopAuthError::credential_storage_failed();
  co_return std::move(*read);
}

awaitable<desktop_result<void>> DesktopAuthManager::store_refresh_token(secret_string token) {
  const bool written = co_await runtime::run_blocking([store = m_store.get(), &token] {
    try {
      // Reduced to a bool, so the store's own reason is dropped and the caller sees only
      // credential_storage_failed.
      return store->set(k_refresh_token_account, token).has_value();
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!written)
    co_return DesktopAuthError::credential_storage_failed();
  co_return desktop_result<void>{};
}

awaitable<desktop_result<void>> DesktopAuthManager::delete_refresh_token() {
  const bool removed = co_await runtime::run_blocking([store = m_store.get()] {
    try {
      return store->remove(k_refresh_token_account).has_value();
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!removed)
    co_return DesktopAuthError::credential_storage_failed();
  co_return desktop_result<void>{};
}

// Comparing and removing are two separate store calls. The caller must hold m_credential_lock
// across both, as logout does, or a token stored in between would be deleted unseen.
awaitable<desktop_result<void>> DesktopAuthManager::delete_refresh_token_if_equal(
    const secret_string& token) {
  auto stored = co_await read_refresh_token();
  if (!stored)
    co_return stored.error();
  // A missing or different token is a success, with nothing removed.
  if (!*stored || !(**stored == token))
    co_return desktop_result<void>{};
  co_return co_await delete_refresh_token();
}

awaitable<desktop_result<RegisterResponse>> DesktopAuthManager::register_installation() {
  // Held across the request, so registrations run one at a time. The state lock is taken only for
  // the assignment, so that readers of the state do not wait for the network. A failed request
  // leaves the earlier registration in place.
  auto registration_guard = co_await m_registration_lock.lock();
  auto answer = co_await register_installation_request(*m_client, m_device_name);
  if (!answer)
    co_return answer.error();
  {
    auto state_guard = co_await m_state_lock.lock();
    // Copied rather than moved, because the answer is still returned below.
    m_state.registration = *answer;
  }
  co_return std::move(*answer);
}

// Waits for the pairing task that the caller has taken out of the state. The pair is the caller's
// own, as in logout, so a failure is published unless a still newer operation has taken over; it
// is returned either way.
awaitable<desktop_result<void>> DesktopAuthManager::await_superseded_pairing(
    bool publish_on_failure, generation_pair pair, task_handle task) {
  if (!task)
    co_return desktop_result<void>{};
  auto outcome = co_await task->join();
  // A task that ended without returning a result is reported as cancelled, and nothing is
  // published for it.
  if (!outcome.returned())
    co_return DesktopAuthError::operation_cancelled();
  const desktop_result<void>& output = outcome.value();
  if (output)
    co_return desktop_result<void>{};
  if (publish_on_failure) {
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    publish_failed_if_current(pair, output.error());
  }
  co_return output.error();
}

awaitable<desktop_result<void>> DesktopAuthManager::publish_signed_in(
    std::optional<generation_pair> guard, entitlement::AccountEntitlement account,
    std::uint64_t epoch) {
  // The snapshot lock is taken before the state lock, as in logout; the opposite order in one of
  // them could deadlock the two. Both are held until the snapshot is sent, so the session cannot
  // be cleared between the checks and the send.
  auto snapshot_guard = co_await m_snapshot_lock.lock();
  // Without a guard the generations are not looked at, and only the session's epoch decides.
  if (guard && !is_current(*guard))
    co_return DesktopAuthError::operation_cancelled();
  auto state_guard = co_await m_state_lock.lock();
  if (!m_state.session)
    co_return DesktopAuthError::signed_out();
  // A session is there but not the one the account was fetched with, so the account may be out of
  // date.
  if (m_state.session->epoch != epoch)
    co_return DesktopAuthError::operation_cancelled();
  publish(DesktopAuthSnapshot{DesktopSignedIn{std::move(account), m_state.session->device_id}});
  co_return desktop_result<void>{};
}

}  // namespace quillora::auth
