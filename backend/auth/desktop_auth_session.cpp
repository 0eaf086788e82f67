// The desktop session: its refresh from the stored token (which rotates on every use), its
// revocation after a 401, and the start that restores it.
#include <utility>

#include "backend/auth/desktop_api_requests.hpp"
#include "backend/auth/desktop_auth_manager.hpp"

namespace quillora::auth {

using boost::asio::awaitable;
using credentials::secret_string;

// Refreshes in three stages: read the epoch and the stored token, send the token, then commit the
// answer if the epoch has not moved. Without a guard, only the epoch decides whether the result
// still counts.
awaitable<desktop_result<DesktopSessionAccess>> DesktopAuthManager::ensure_session(
    std::optional<std::uint64_t> stale_epoch, std::optional<generation_pair> guard) {
  constexpr auto k_cancelled = DesktopAuthError::operation_cancelled();
  // Held to the end, so refreshes run one after another and a rotating token is not sent twice. If
  // two callers come with stale epoch 5, the first commits 6 and the second gets that session from
  // memory.
  auto refresh_guard = co_await m_refresh_lock.lock();
  const auto superseded = [&] {
    return guard && !is_current(*guard);
  };
  if (superseded())
    co_return k_cancelled;
  std::string registered_id;
  std::uint64_t epoch = 0;
  {
    auto state_guard = co_await m_state_lock.lock();
    if (stale_epoch) {
      if (auto cached = cached_session_locked(*stale_epoch))
        co_return std::move(*cached);
    }
    if (!m_state.registration)
      co_return DesktopAuthError::signed_out();
    registered_id = m_state.registration->id;
    // Remembered from before the request; the commit and the revocation below both compare against
    // it.
    epoch = m_state.session_epoch;
  }
  auto stored = co_await read_refresh_token();
  if (!stored)
    co_return stored.error();
  if (!*stored)
    co_return DesktopAuthError::signed_out();
  if (superseded())
    co_return k_cancelled;

  auto answer = co_await refresh_session_request(*m_client, registered_id, std::move(**stored));
  if (!answer) {
    if (superseded())
      co_return k_cancelled;
    // Called before the credential and snapshot locks are taken here, as the revocation takes them
    // itself.
    if (answer.error().status == 401)
      co_await revoke_session(epoch);
    co_return answer.error();
  }

  // Both locks stay held until the return, so that the stored token and the session change
  // together for other operations that take them.
  auto credential_guard = co_await m_credential_lock.lock();
  auto snapshot_guard = co_await m_snapshot_lock.lock();
  if (superseded())
    co_return k_cancelled;
  {
    auto state_guard = co_await m_state_lock.lock();
    // Someone committed a newer session meanwhile: that one stands, and so does its token.
    if (auto cached = cached_session_locked(epoch))
      co_return std::move(*cached);
    // The epoch moved but left no usable session, so this answer has nothing to attach to.
    if (m_state.session_epoch != epoch)
      co_return k_cancelled;
  }
  // The store is written before the access token is handed out; otherwise a restart could find
  // only the token already used up.
  if (co_await store_refresh_token(secret_string(answer->refresh_token.expose()))) {
    bool committed = !superseded();
    {
      auto state_guard = co_await m_state_lock.lock();
      // The state lock was released for the store call, so the epoch is compared once more before
      // the commit.
      if (committed && m_state.session_epoch == epoch) {
        const std::uint64_t next = ++m_state.session_epoch;
        m_state.session = DesktopSession{secret_string(answer->access_token.expose()),
                                         answer->device_id, next, answer->expires_at};
        co_return DesktopSessionAccess{registered_id, std::move(answer->access_token), next};
      }
    }
    // The session was not committed, so its token is taken out again, but only if the store still
    // holds that one.
    auto rolled_back = co_await delete_refresh_token_if_equal(answer->refresh_token);
    if (!rolled_back) {
      if (guard)
        publish_failed_if_current(*guard, rolled_back.error());
      co_return rolled_back.error();
    }
    co_return k_cancelled;
  }
  // From here on the new token could not be stored, and the old one was used up by the request.
  // Unless superseded, the store and the session are therefore both cleared.
  if (superseded())
    co_return k_cancelled;
  (void)co_await delete_refresh_token();
  {
    auto state_guard = co_await m_state_lock.lock();
    clear_session_locked();
  }
  constexpr auto k_storage = DesktopAuthError::credential_storage_failed();
  publish_failed(k_storage);
  co_return k_storage;
}

// The epoch names the session that was refused. A 401 for epoch 6 that arrives after 7 was
// committed changes nothing.
awaitable<void> DesktopAuthManager::revoke_session(std::uint64_t epoch) {
  auto credential_guard = co_await m_credential_lock.lock();
  auto snapshot_guard = co_await m_snapshot_lock.lock();
  {
    auto state_guard = co_await m_state_lock.lock();
    if (m_state.session_epoch != epoch)
      co_return;
  }
  (void)bump();
  {
    auto state_guard = co_await m_state_lock.lock();
    clear_session_locked();
  }
  // Published before the deletion, whose result is dropped, so a store failure does not hide the
  // revocation.
  publish(DesktopAuthSnapshot{DesktopRevoked{}});
  (void)co_await delete_refresh_token();
}

// Runs in the order registration, stored token, session, entitlement, and checks before each
// publication of its own that no later operation has taken over.
awaitable<desktop_result<void>> DesktopAuthManager::start() {
  constexpr auto k_cancelled = DesktopAuthError::operation_cancelled();
  generation_pair pair;
  task_handle superseded_task;
  {
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    pair = bump();
    auto state_guard = co_await m_state_lock.lock();
    if (m_state.pairing) {
      superseded_task.emplace(std::move(m_state.pairing->task));
      m_state.pairing.reset();
    }
  }
  // A start is current while the second counter holds its value.
  const auto current = [&] {
    return m_second_generation.load() == pair.second;
  };

  if (auto collected = co_await await_superseded_pairing(true, pair, std::move(superseded_task));
      !collected)
    co_return collected.error();

  if (auto registered = co_await register_installation(); !registered) {
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    if (!current())
      co_return k_cancelled;
    publish_failed(registered.error());
    co_return registered.error();
  }

  auto stored = co_await read_refresh_token();
  // A failed read is published as a failure, whereas a store without a token is the normal
  // signed-out start and counts as success.
  if (!stored || !*stored) {
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    if (!current())
      co_return k_cancelled;
    if (!stored) {
      publish_failed(stored.error());
      co_return stored.error();
    }
    {
      auto state_guard = co_await m_state_lock.lock();
      clear_session_locked();
    }
    publish(DesktopAuthSnapshot{DesktopSignedOut{}});
    co_return desktop_result<void>{};
  }

  // No stale epoch is given, so a session in memory is not reused and the stored token is tried at
  // the server.
  auto access = co_await ensure_session(std::nullopt, pair);
  if (!access) {
    if (access.error() == k_cancelled)
      co_return k_cancelled;
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    if (!current())
      co_return k_cancelled;
    // A storage failure inside `ensure_session` has already been published without moving the
    // counters, so it is not published twice. A revocation made there did move them and ended this
    // start at the check above.
    const auto shown = m_snapshot.value();
    if (!std::holds_alternative<DesktopRevoked>(shown.value) &&
        !std::holds_alternative<DesktopAuthFailure>(shown.value))
      publish_failed(access.error());
    co_return access.error();
  }

  auto account = co_await m_client->entitlements(access->registered_id,
                                                 secret_string(access->access_token.expose()));
  if (!account) {
    {
      // This scope must close before `revoke_session`, which takes the credential lock ahead of
      // the snapshot lock.
      auto snapshot_guard = co_await m_snapshot_lock.lock();
      if (!current())
        co_return k_cancelled;
      if (account.error().status != 401) {
        publish_failed(account.error());
        co_return account.error();
      }
    }
    co_await revoke_session(access->epoch);
    co_return account.error();
  }
  co_return co_await publish_signed_in(pair, to_account_entitlement(*account), access->epoch);
}

}  // namespace quillora::auth
