/*
 * Runs the runtime's start and logout as detached tasks and lets commands wait for them through
 * shared outcome slots. A command takes the handle's lock, joins the slot it finds or stores a new
 * one and spawns the task, then waits with the lock released. The task runs the operation, updates
 * the state and clears its slot pointer under the same lock, and only then fills the slot. Pairing
 * commands pass through the start first; a logout does not.
 */
#include "backend/auth/desktop_auth_handle.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "backend/runtime/spawn.hpp"

namespace quillora::auth {

using boost::asio::awaitable;

namespace {

using shared_state = DesktopAuthHandle::shared_state;

// A runtime operation that throws instead of answering still fills its slot, so that no waiter
// is left behind.
awaitable<desktop_result<void>> outcome_of(awaitable<desktop_result<void>> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (const std::exception&) {
    // The exception's text is dropped; waiters see an error without a status, which counts as not
    // recoverable.
    co_return DesktopAuthError::operation_cancelled();
  }
}

awaitable<void> desktop_auth_start_task(std::shared_ptr<DesktopAuthRuntime> runtime,
                                        std::shared_ptr<shared_state> handle,
                                        std::shared_ptr<DesktopAuthOutcome> slot) {
  const auto outcome = co_await outcome_of(runtime->start());
  {
    auto guard = co_await handle->lock.lock();
    // Compared by identity, so the task changes the state only while its own start is the pending
    // one.
    if (handle->state.pending_start == slot) {
      handle->state.started = outcome.has_value();
      handle->state.pending_start.reset();
    }
  }
  // Filled after the state is settled: a woken waiter that asks again finds either started set or,
  // after a failure, no pending start and so a fresh try, not this finished slot.
  co_await slot->finish(outcome);
}

awaitable<void> desktop_logout_task(std::shared_ptr<DesktopAuthRuntime> runtime,
                                    std::shared_ptr<shared_state> handle,
                                    std::shared_ptr<DesktopAuthOutcome> slot,
                                    std::shared_ptr<DesktopAuthOutcome> start_slot) {
  // Only the end of the start matters here, not its outcome: start and logout must not overlap in
  // the runtime.
  if (start_slot)
    (void)co_await start_slot->wait();
  const auto outcome = co_await outcome_of(runtime->logout());
  {
    auto guard = co_await handle->lock.lock();
    if (handle->state.pending_logout == slot) {
      // A failed logout leaves started as it was, so after a failed start the next command still
      // tries the start again.
      if (outcome)
        handle->state.started = true;
      handle->state.pending_logout.reset();
    }
  }
  co_await slot->finish(outcome);
}

}  // namespace

awaitable<desktop_result<void>> DesktopAuthOutcome::wait() {
  for (;;) {
    // Registered before the look, so that a finish in between is not missed.
    auto registration = m_finished.register_wait();
    {
      auto guard = co_await m_lock.lock();
      if (m_outcome)
        co_return *m_outcome;
    }
    // A wake-up alone proves nothing; the loop looks for the outcome again under the lock.
    co_await registration.wait();
  }
}

awaitable<void> DesktopAuthOutcome::finish(desktop_result<void> outcome) {
  {
    auto guard = co_await m_lock.lock();
    // Stored before the wake-up, so that a woken waiter finds it.
    m_outcome = outcome;
  }
  m_finished.notify_waiters();
}

std::shared_ptr<DesktopAuthHandle> DesktopAuthHandle::available(
    std::shared_ptr<DesktopAuthRuntime> runtime) {
  return std::make_shared<DesktopAuthHandle>(std::move(runtime));
}

std::shared_ptr<DesktopAuthHandle> DesktopAuthHandle::unavailable() {
  return std::make_shared<DesktopAuthHandle>(nullptr);
}

awaitable<desktop_result<void>> DesktopAuthHandle::ensure_started() {
  if (!m_runtime)
    co_return unavailable_error();
  std::shared_ptr<DesktopAuthOutcome> slot;
  {
    auto guard = co_await m_state->lock.lock();
    auto& state = m_state->state;
    // Looked at before started: otherwise a command on a started runtime would go on to it in the
    // middle of a logout.
    if (state.pending_logout) {
      slot = state.pending_logout;
    } else if (state.started) {
      co_return desktop_result<void>{};
    } else if (state.pending_start) {
      slot = state.pending_start;
    } else {
      slot = std::make_shared<DesktopAuthOutcome>();
      // Set under the lock that the check was made under, so a second command arriving now joins
      // this slot instead of spawning another start.
      state.pending_start = slot;
      // Detached: the start runs to its end whatever becomes of this command.
      (void)runtime::spawn(co_await boost::asio::this_coro::executor,
                           desktop_auth_start_task(m_runtime, m_state, slot));
    }
  }
  co_return co_await slot->wait();
}

DesktopAuthSnapshot DesktopAuthHandle::snapshot() const {
  if (!m_runtime) {
    constexpr auto failure = unavailable_error();
    return DesktopAuthSnapshot{
        DesktopAuthFailure{std::string(failure.code), std::string(failure.message)}};
  }
  return m_runtime->snapshot();
}

awaitable<DesktopAuthSnapshot> DesktopAuthHandle::current_snapshot() {
  (void)co_await ensure_started();
  co_return snapshot();
}

awaitable<desktop_result<DesktopAuthSnapshot>> DesktopAuthHandle::create_pairing() {
  if (auto started = co_await ensure_started(); !started)
    co_return started.error();
  // The runtime needs no null check here, because ensure_started has already failed when there is
  // none.
  if (auto created = co_await m_runtime->create_pairing(); !created)
    co_return created.error();
  co_return m_runtime->snapshot();
}

awaitable<desktop_result<DesktopAuthSnapshot>> DesktopAuthHandle::cancel_pairing() {
  if (auto started = co_await ensure_started(); !started)
    co_return started.error();
  if (auto cancelled = co_await m_runtime->cancel_pairing(); !cancelled)
    co_return cancelled.error();
  co_return m_runtime->snapshot();
}

awaitable<desktop_result<DesktopAuthSnapshot>> DesktopAuthHandle::logout() {
  if (!m_runtime)
    co_return unavailable_error();
  std::shared_ptr<DesktopAuthOutcome> slot;
  {
    auto guard = co_await m_state->lock.lock();
    auto& state = m_state->state;
    if (state.pending_logout) {
      slot = state.pending_logout;
    } else {
      slot = std::make_shared<DesktopAuthOutcome>();
      // The pending start is read under this same lock and handed to the task; when it is null the
      // task goes straight to the logout.
      state.pending_logout = slot;
      (void)runtime::spawn(co_await boost::asio::this_coro::executor,
                           desktop_logout_task(m_runtime, m_state, slot, state.pending_start));
    }
  }
  if (auto out = co_await slot->wait(); !out)
    co_return out.error();
  co_return m_runtime->snapshot();
}

}  // namespace quillora::auth
