// Desktop pairing: the creation and cancellation of a pairing, and the poll task that follows one
// until it is approved, ends or expires, and then exchanges it for the desktop's tokens.
#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "backend/auth/desktop_api_requests.hpp"
#include "backend/auth/desktop_auth_manager.hpp"
#include "backend/auth/desktop_values.hpp"
#include "backend/auth/installation_key.hpp"

namespace quillora::auth {

using boost::asio::awaitable;
using credentials::secret_string;

namespace {

// Goes by the published snapshot alone, so callers test m_state.session next to it.
bool shows_signed_in(const DesktopAuthSnapshot& snapshot) {
  return std::holds_alternative<DesktopSignedIn>(snapshot.value);
}

}  // namespace

// Works in two locked sections with the requests between them: the first takes over the generation
// pair and the old pairing, the second commits the new pairing. No lock is held across the waits,
// so the pair is checked again after them.
awaitable<desktop_result<void>> DesktopAuthManager::create_pairing() {
  generation_pair pair;
  task_handle superseded_task;
  {
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    auto state_guard = co_await m_state_lock.lock();
    // The refusal comes before `bump`, so a call made while signed in leaves the running
    // operations current.
    if (m_state.session || shows_signed_in(m_snapshot.value()))
      co_return DesktopAuthError::already_signed_in();
    pair = bump();
    if (m_state.pairing) {
      // Only the handle is taken here. Waiting for the task under these locks could block for
      // good, because the task takes the snapshot lock itself when it stores tokens.
      superseded_task.emplace(std::move(m_state.pairing->task));
      m_state.pairing.reset();
    }
  }
  if (auto collected = co_await await_superseded_pairing(true, pair, std::move(superseded_task));
      !collected)
    co_return collected.error();

  // Publishes the error only while this pairing is current but returns it either way. The captures
  // are references, so each call has to be awaited while this frame is alive, as the calls below
  // do.
  const auto failed = [&](DesktopAuthError error) -> awaitable<desktop_result<void>> {
    co_await fail_if_current(pair, error);
    co_return error;
  };
  auto registration = co_await register_installation();
  if (!registration)
    co_return co_await failed(registration.error());
  if (!is_canonical_uuid(registration->id))
    co_return co_await failed(DesktopAuthError::invalid_response());
  auto created = co_await create_pairing_request(*m_client, registration->id);
  if (!created)
    co_return co_await failed(created.error());

  // An early way out before a task is spawned; the check under the locks further down is the one
  // that decides.
  if (!is_current(pair))
    co_return DesktopAuthError::operation_cancelled();
  auto& clock = m_client->clock();
  // Turns the server's wall-clock expiry into a steady deadline, so later changes of the system
  // clock don't move it. With an expiry of 12:05:00 and a clock at 12:00:00, the deadline is 300
  // seconds from now. An expiry already past gives zero instead of a negative time, and the task
  // then expires at its first wake-up.
  const auto left = created->expires_at - as_utc_time(clock.system_now());
  const auto deadline =
      clock.steady_now() + std::max(std::chrono::duration_cast<runtime::clock::duration>(left),
                                    runtime::clock::duration::zero());
  // Copies the id, which is still needed for the task and is moved into the state at the end.
  DesktopPairing shown{created->wire.id, created->wire.qr_payload, created->wire.manual_code,
                       utc_seconds_text(created->expires_at)};
  // The task gets a weak pointer, so a waiting pairing does not keep the manager alive. Its other
  // arguments are its own copies, apart from the clock.
  auto task = runtime::spawn(
      co_await boost::asio::this_coro::executor,
      poll_task(weak_from_this(), clock, registration->id, created->wire.id, deadline, pair));

  auto snapshot_guard = co_await m_snapshot_lock.lock();
  auto state_guard = co_await m_state_lock.lock();
  // The counters change only under the snapshot lock, so a pair found current here stays so until
  // the publication below. If it was superseded, the task's handle is still local and nobody else
  // could stop it, hence the abort.
  if (!is_current(pair)) {
    task.abort();
    co_return DesktopAuthError::operation_cancelled();
  }
  // State and snapshot change under the same locks, so a later operation that finds the "pairing"
  // snapshot also finds the task to supersede.
  m_state.pairing.emplace(pending_pairing{std::move(created->wire.id), std::move(task)});
  publish(DesktopAuthSnapshot{std::move(shown)});
  co_return desktop_result<void>{};
}

awaitable<desktop_result<void>> DesktopAuthManager::cancel_pairing() {
  generation_pair pair;
  task_handle superseded_task;
  std::optional<std::string> pairing_id;
  std::optional<std::string> registered_id;
  {
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    auto state_guard = co_await m_state_lock.lock();
    if (m_state.session || shows_signed_in(m_snapshot.value()))
      co_return DesktopAuthError::already_signed_in();
    pair = bump();
    if (m_state.pairing) {
      pairing_id = std::move(m_state.pairing->id);
      superseded_task.emplace(std::move(m_state.pairing->task));
      m_state.pairing.reset();
    }
    // The registration outlives the pairing, so its id is copied while the pairing's id is moved
    // out.
    if (m_state.registration)
      registered_id = m_state.registration->id;
  }
  if (auto collected = co_await await_superseded_pairing(true, pair, std::move(superseded_task));
      !collected)
    co_return collected.error();

  // Stays a success when there was no pairing or no registration to tell the server about. A
  // failed request does not stop the sign-out below; it is only returned at the end.
  desktop_result<void> told{};
  if (pairing_id && registered_id)
    told = co_await cancel_pairing_request(*m_client, std::move(*registered_id),
                                           std::move(*pairing_id));

  auto snapshot_guard = co_await m_snapshot_lock.lock();
  if (is_current(pair)) {
    auto state_guard = co_await m_state_lock.lock();
    // Committing a session raises the session epoch but leaves the generation pair alone, so a
    // session can have appeared although the pair is still current. It must not be covered by
    // "signedOut".
    if (m_state.session)
      co_return DesktopAuthError::already_signed_in();
    publish(DesktopAuthSnapshot{DesktopSignedOut{}});
  }
  co_return told;
}

// Static, with a weak pointer, so that the coroutine holds no owner while it sleeps. Being
// superseded, expiring or failing a poll ends the task with success; the outcome is told through
// the snapshot instead.
awaitable<desktop_result<void>> DesktopAuthManager::poll_task(
    std::weak_ptr<DesktopAuthManager> manager, runtime::clock& clock, std::string registered_id,
    std::string pairing_id, runtime::clock::steady_time deadline, generation_pair pair) {
  constexpr auto k_expired = DesktopAuthError::pairing_expired();
  auto next_poll = clock.steady_now() + k_pairing_poll_interval;
  for (;;) {
    // Wakes at the deadline if that comes before the next poll. With 5 seconds left at the start,
    // it polls at 2 and 4 seconds and expires at 5.
    co_await clock.sleep_until(std::min(deadline, next_poll));
    // The strong reference lives for one round only and is dropped before the next sleep.
    const auto self = manager.lock();
    if (!self || !self->is_current(pair))
      co_return desktop_result<void>{};
    if (clock.steady_now() >= deadline) {
      co_await self->fail_if_current(pair, k_expired);
      co_return desktop_result<void>{};
    }
    auto polled = co_await poll_pairing_request(*self->m_client, registered_id, pairing_id);
    // The request suspended the task, so its answer may belong to a pairing already replaced.
    if (!self->is_current(pair))
      co_return desktop_result<void>{};
    if (!polled) {
      // One failed poll ends the pairing, with no retry; a 404 is reported as the pairing being
      // unavailable.
      co_await self->fail_if_current(pair, polled.error().status == 404
                                               ? DesktopAuthError::pairing_unavailable()
                                               : polled.error());
      co_return desktop_result<void>{};
    }
    const std::string& status = polled->status;
    if (status == "pending" || status == "resolved") {
      // Counts from the time the poll was due, not from the answer, so the rhythm does not drift:
      // a poll due at 2 seconds and answered at 2.5 is followed by one at 4. If the answer came at
      // 5, that slot has passed and the next poll is at 7, which avoids a burst of overdue ones.
      next_poll += k_pairing_poll_interval;
      const auto now = clock.steady_now();
      if (next_poll <= now)
        next_poll = now + k_pairing_poll_interval;
      continue;
    }
    if (status == "expired") {
      co_await self->fail_if_current(pair, k_expired);
      co_return desktop_result<void>{};
    }
    if (status == "cancelled" || status == "exchanged") {
      DesktopAuthSnapshot signed_out{DesktopSignedOut{}};  // named: see fail_if_current
      co_await self->publish_if_current(pair, std::move(signed_out));
      co_return desktop_result<void>{};
    }
    // Taken for a status that none of the branches above matched. `self` stays in this frame and
    // keeps the manager alive until the exchange has finished.
    co_return co_await self->complete_pairing(pair, std::move(registered_id),
                                              std::move(pairing_id));
  }
}

// Stores the refresh token first, then reads the entitlement, and only then commits the session,
// so a signed-in state has its token in the store. The locks are released for the entitlement
// request.
awaitable<desktop_result<void>> DesktopAuthManager::complete_pairing(generation_pair pair,
                                                                     std::string registered_id,
                                                                     std::string pairing_id) {
  constexpr auto k_storage = DesktopAuthError::credential_storage_failed();
  if (!is_current(pair))
    co_return desktop_result<void>{};
  auto tokens = co_await exchange_pairing_request(*m_client, registered_id, pairing_id);
  if (!tokens) {
    co_await fail_if_current(pair, tokens.error());
    co_return desktop_result<void>{};
  }
  {
    auto credential_guard = co_await m_credential_lock.lock();
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    if (!is_current(pair))
      co_return desktop_result<void>{};
    // Stores a copy, because the original is compared with the store's content later. The snapshot
    // lock is already held and the pair checked, so the failure is published directly.
    if (!co_await store_refresh_token(secret_string(tokens->refresh_token.expose()))) {
      (void)co_await delete_refresh_token();
      publish_failed(k_storage);
      co_return k_storage;
    }
  }

  auto account =
      co_await m_client->entitlements(registered_id, secret_string(tokens->access_token.expose()));

  auto credential_guard = co_await m_credential_lock.lock();
  auto snapshot_guard = co_await m_snapshot_lock.lock();
  // Superseded during the request: the token written above has to go, unless another operation has
  // replaced it in the store.
  if (!is_current(pair))
    co_return co_await delete_refresh_token_if_equal(tokens->refresh_token);
  if (account) {
    auto state_guard = co_await m_state_lock.lock();
    // The new epoch tells a refresh still under way that its basis is gone: if it started at 3 and
    // this makes it 4, it does not commit its own session.
    const std::uint64_t epoch = ++m_state.session_epoch;
    m_state.session = DesktopSession{std::move(tokens->access_token), tokens->device_id, epoch,
                                     tokens->expires_at};
    publish(DesktopAuthSnapshot{
        DesktopSignedIn{to_account_entitlement(*account), std::move(tokens->device_id)}});
    co_return desktop_result<void>{};
  }
  // The token just written goes again; a newer one stored meanwhile would stay.
  if (auto removed = co_await delete_refresh_token_if_equal(tokens->refresh_token); !removed) {
    publish_failed_if_current(pair, removed.error());
    co_return removed.error();
  }
  // The steps of a revocation are done in place, since `revoke_session` locks the credential and
  // snapshot mutexes already held here.
  if (account.error().status == 401) {
    (void)bump();
    {
      auto state_guard = co_await m_state_lock.lock();
      clear_session_locked();
    }
    publish(DesktopAuthSnapshot{DesktopRevoked{}});
    co_return desktop_result<void>{};
  }
  // Both locks are let go before the awaited publication, which checks the pair afresh.
  snapshot_guard.unlock();
  credential_guard.unlock();
  co_await fail_if_current(pair, account.error());
  co_return desktop_result<void>{};
}

}  // namespace quillora::auth
