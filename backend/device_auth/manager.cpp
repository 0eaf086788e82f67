/*
 * Keeps the sign-in state in memory in step with the stored credential and the service. A refresh
 * trades the stored credential for an access token and a rotated credential; sign-out and
 * revocation replace the record with a tombstone. The refresh lock runs refreshes one at a time,
 * the credential mutation lock covers store writes, and m_mutex guards m_inner; where they nest
 * they are taken in that order, and m_mutex is not held across a co_await. Each reset raises the
 * generation, by which work begun earlier learns that its result is out of date.
 */
#include "backend/device_auth/manager.hpp"

#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quillora::device_auth {

using boost::asio::awaitable;
using boost::system::result;
using credentials::secret_string;

namespace {

// Keeps the device id but drops the refresh credential. The tombstone state makes holds_active
// false, so later loads count as signed out.
CredentialRecord tombstone_of(const CredentialRecord& loaded) {
  return CredentialRecord{1, loaded.device_id, secret_string(), CredentialState::tombstone};
}

}  // namespace

// False for a missing record and for a tombstone alike; callers treat both as signed out.
bool holds_active(const std::optional<CredentialRecord>& record) noexcept {
  return record && record->state == CredentialState::active;
}

// A function-local static gives one lock to all managers of the process. It does not hold back
// other processes; their writes are caught by compare_and_swap.
runtime::async_mutex& credential_mutation_lock() {
  static runtime::async_mutex lock;
  return lock;
}

std::string new_idempotency_key() {
  // The generator seeds itself from the system random source; one per thread, since it is not
  // thread-safe.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// Both the status and the code must match, because a true result leads to the stored credential
// being wiped. A 401 with any other code is returned as an ordinary error and leaves the record
// alone.
bool is_revocation(const EdgeError& error) noexcept {
  return error.status == 401 &&
         (error.code == "device_revoked" || error.code == "credential_invalid" ||
          error.code == "credential_reuse_detected");
}

DeviceAuthManager::DeviceAuthManager(std::shared_ptr<DeviceAuthApi> api,
                                     std::shared_ptr<const DeviceCredentialStore> credentials,
                                     runtime::clock& clock)
    : m_api(std::move(api)), m_credentials(std::move(credentials)), m_clock(clock) {}

DeviceAuthManager::~DeviceAuthManager() = default;

DeviceAuthState DeviceAuthManager::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_inner.state;
}

std::uint64_t DeviceAuthManager::generation() const {
  std::lock_guard lock(m_mutex);
  return m_inner.generation;
}

void DeviceAuthManager::reset() {
  std::lock_guard lock(m_mutex);
  reset_locked();
}

// The caller must hold m_mutex. Raising the generation makes publish_failure and the end of a
// running refresh leave the new state alone. The stored credential is not touched.
void DeviceAuthManager::reset_locked() {
  ++m_inner.generation;
  if (m_inner.poll_task.valid()) {
    m_inner.poll_task.abort();
    m_inner.poll_task = {};
  }
  m_inner.pending_challenge.reset();
  m_inner.cached_access_token.reset();
  m_inner.state = DeviceAuthState{SignedOut{}};
}

// `generation` is the number read when the work began. If that was 4 and a sign-out has since made
// it 5, the failure is dropped instead of overwriting the signed-out state.
void DeviceAuthManager::publish_failure(std::uint64_t generation, const EdgeError& error) {
  std::lock_guard lock(m_mutex);
  if (m_inner.generation != generation) {
    return;
  }
  m_inner.pending_challenge.reset();
  m_inner.state = DeviceAuthState{Failed{error.code, error.message}};
}

awaitable<result<DeviceAuthState, EdgeError>> DeviceAuthManager::refresh(bool force) {
  auto refresh_guard = co_await m_refresh_lock.lock();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    // Checked only once the refresh lock is held: a caller that waited finds the token its
    // predecessor fetched and returns without a second rotation. `force` skips this.
    if (!force && m_inner.cached_access_token) {
      co_return m_inner.state;
    }
    generation = m_inner.generation;
  }

  auto loaded = m_credentials->load();
  if (!loaded) {
    co_return loaded.error();
  }
  // Having nothing to refresh is no error; the current state is returned unchanged.
  if (!holds_active(*loaded)) {
    co_return snapshot();
  }
  // The whole record is kept, since compare_and_swap later needs it as the expected value.
  const CredentialRecord record = std::move(**loaded);

  const std::string key = new_idempotency_key();
  const refresh_grant grant{record.device_id, record.refresh_credential};
  auto answer = co_await m_api->refresh(grant, key);
  if (!answer) {
    // Any other failure leaves record and state as they were, so a later call can try again.
    if (!is_revocation(answer.error())) {
      co_return answer.error();
    }
    auto reconciled = co_await reconcile_revocation(record);
    if (!reconciled) {
      co_return reconciled.error();
    }
    co_return snapshot();
  }
  if (!answer->refresh_credential) {
    co_return EdgeError::create("invalid_response", "Refresh omitted rotated credential");
  }
  const CredentialRecord rotated{1, answer->device_id, *answer->refresh_credential,
                                 CredentialState::active};

  // From here to the end nothing waits: a caller that goes away can no longer stop this between
  // the write and the update of the record.
  auto mutation_guard = co_await credential_mutation_lock().lock();
  // The service has answered, so the loaded credential is dead there: the rotated one replaces
  // it whatever happened to the generation meanwhile, and is never taken back. Only a record
  // that changed since the load (a sign-out's tombstone, another writer) stops the write.
  auto swapped = m_credentials->compare_and_swap(record, rotated);
  if (!swapped) {
    co_return swapped.error();
  }
  // Losing the swap is not an error either: the fetched token is dropped and the current state
  // returned.
  if (!*swapped) {
    co_return snapshot();
  }
  std::lock_guard lock(m_mutex);
  // The store already holds the rotated credential, but a reset during the call, such as that of
  // cancel_login, must stand. Token and state are therefore left alone.
  if (m_inner.generation != generation) {
    co_return m_inner.state;
  }
  m_inner.cached_access_token = std::move(answer->access_token);
  std::optional<std::string> display;
  if (answer->account) {
    display = answer->account->display;
  }
  m_inner.state = DeviceAuthState{SignedIn{answer->device_id, std::move(display)}};
  co_return m_inner.state;
}

// Writes the tombstone only if the store still holds the very record the service refused, and
// resets the memory state only after that write.
awaitable<result<void, EdgeError>> DeviceAuthManager::reconcile_revocation(
    const CredentialRecord& loaded) {
  auto mutation_guard = co_await credential_mutation_lock().lock();
  auto swapped = m_credentials->compare_and_swap(loaded, tombstone_of(loaded));
  if (!swapped) {
    co_return swapped.error();
  }
  if (!*swapped) {
    // The store now holds some other record, perhaps a newer credential, which the refusal does
    // not concern; it is kept, and no reset happens.
    co_return EdgeError::create("credential_conflict",
                                "Device credential changed during revocation reconciliation");
  }
  reset();
  co_return result<void, EdgeError>();
}

// Success means that nothing failed, not that the device is signed in: with no active record this
// succeeds too.
awaitable<result<void, EdgeError>> DeviceAuthManager::refresh() {
  auto refreshed = co_await refresh(false);
  if (!refreshed) {
    co_return refreshed.error();
  }
  co_return result<void, EdgeError>();
}

awaitable<result<std::optional<secret_string>, EdgeError>> DeviceAuthManager::access_token() {
  {
    std::lock_guard lock(m_mutex);
    if (m_inner.cached_access_token) {
      co_return m_inner.cached_access_token;
    }
  }
  auto loaded = m_credentials->load();
  if (!loaded) {
    co_return loaded.error();
  }
  // Looking at the store first lets a signed-out device get its empty answer without waiting for
  // the refresh lock.
  if (holds_active(*loaded)) {
    auto refreshed = co_await refresh(false);
    if (!refreshed) {
      co_return refreshed.error();
    }
  }
  std::lock_guard lock(m_mutex);
  // Read afresh, because a reset or an invalidation may have come after the refresh. Callers must
  // expect success with no token.
  co_return m_inner.cached_access_token;
}

// Answers from the store, not from the state, so the id is known before the first refresh and
// without a network call.
awaitable<result<std::optional<std::string>, EdgeError>> DeviceAuthManager::device_id() {
  auto loaded = m_credentials->load();
  if (!loaded) {
    co_return loaded.error();
  }
  if (!holds_active(*loaded)) {
    co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>(std::move((*loaded)->device_id));
}

void DeviceAuthManager::invalidate_access_token(const secret_string& token) {
  std::lock_guard lock(m_mutex);
  // The comparison protects a newer token. If two requests fail with token A and B is cached after
  // the first report, the second report of A leaves B in place.
  if (m_inner.cached_access_token == token) {
    m_inner.cached_access_token.reset();
  }
}

awaitable<result<DeviceAuthState, EdgeError>> DeviceAuthManager::logout() {
  std::optional<secret_string> token;
  {
    std::lock_guard lock(m_mutex);
    token = m_inner.cached_access_token;
  }
  // The token is copied above because this clears it. Resetting before the wait for the mutation
  // lock keeps a running refresh from publishing a signed-in state afterwards.
  reset();

  // Bounded: another process that keeps rewriting the entry must not hold this process's
  // mutation lock for ever.
  constexpr int k_tombstone_attempts = 3;
  std::optional<EdgeError> failure;
  {
    auto mutation_guard = co_await credential_mutation_lock().lock();
    for (int attempt = 0;; ++attempt) {
      // Passes 0, 1 and 2 each try a swap; the fourth pass ends here with a conflict.
      if (attempt == k_tombstone_attempts) {
        failure =
            EdgeError::create("credential_conflict", "Device credential changed during sign-out");
        break;
      }
      auto loaded = m_credentials->load();
      if (!loaded) {
        failure = loaded.error();
        break;
      }
      if (!holds_active(*loaded)) {
        break;
      }
      // A false result means the record changed after the load, so the loop loads again and judges
      // the new one.
      auto swapped = m_credentials->compare_and_swap(*loaded, tombstone_of(**loaded));
      if (!swapped) {
        failure = swapped.error();
        break;
      }
      if (*swapped) {
        break;
      }
    }
  }
  if (failure) {
    co_return *failure;
  }
  // Without a token cached at the start, the service is not called. The mutation lock is released
  // by now, so this network wait does not hold up store writes.
  if (token) {
    // The session ends locally whatever the service answers.
    const std::string key = new_idempotency_key();
    (void)co_await m_api->logout(*token, key);
  }
  co_return snapshot();
}

awaitable<result<DeviceAuthState, EdgeError>> DeviceAuthManager::cancel_login() {
  std::optional<PendingChallenge> pending;
  {
    std::lock_guard lock(m_mutex);
    pending = m_inner.pending_challenge;
  }
  // The challenge is copied first because this clears it. Polling is stopped and the state signed
  // out before the service is asked, so both hold even when the cancel call below returns an
  // error.
  reset();
  if (pending) {
    const std::string key = new_idempotency_key();
    auto cancelled =
        co_await m_api->cancel_challenge(pending->challenge_id, pending->poll_secret, key);
    if (!cancelled) {
      co_return cancelled.error();
    }
  }
  co_return snapshot();
}

}  // namespace quillora::device_auth
