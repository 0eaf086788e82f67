/*
 * Carries one usage lease through prepare, activate, heartbeats and stop, and publishes a snapshot
 * with each state change. Requests that act on the lease take `m_operation_lock` and hold it
 * across the network call, while `m_state_mutex` guards the fields for short stretches and is not
 * held over a `co_await`. `generation` ties answers to a lease: activation and heartbeats remember
 * its value, and their results are dropped once a stop, a new prepare or an ending has raised it.
 * `stop` does not wait for the operation lock; it changes the state at once and leaves the request
 * to a spawned task.
 */
#include "backend/usage/usage_manager.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "backend/text/uuid_text.hpp"

namespace quillora::usage {

namespace {

using boost::asio::awaitable;
using boost::system::result;
using device_auth::EdgeError;

// A prepare answer naming another audience is refused before anything of it is stored.
constexpr std::string_view k_bootstrap_audience = "soniox-bootstrap";

// Prepare, activate and heartbeat requests take a fresh key each time. The stop key is made once
// per lease and kept, so both places that can send the stop use the same one.
std::string new_idempotency_key() {
  // Seeded from the system random source; one per thread, since it is not thread-safe.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

EdgeError usage_exhausted() {
  return EdgeError::create("usage_exhausted", "Available usage is exhausted");
}

// The four lease values of the snapshot, replaced together.
void take_lease(UsageSnapshot& snapshot, const LeaseWire& lease, UsagePhase phase) {
  // The caller holds the state mutex and publishes afterwards. `remaining_seconds` is left alone
  // because it comes from the summary, not from a lease.
  snapshot.phase = phase;
  snapshot.lease_id = lease.id;
  snapshot.lease_version = lease.lease_version;
  snapshot.billable_seconds = lease.billable_seconds;
  snapshot.last_heartbeat_at = lease.last_heartbeat_at;
}

}  // namespace

std::shared_ptr<UsageManager> UsageManager::create(
    std::shared_ptr<UsageApi> api, std::shared_ptr<device_auth::device_session> device) {
  // An aliasing pointer with an empty owner: it points at the default clock but owns nothing, so
  // releasing the last copy deletes nothing.
  return with_time(
      std::move(api), std::move(device),
      std::shared_ptr<runtime::clock>(std::shared_ptr<void>{}, &runtime::default_clock()));
}

std::shared_ptr<UsageManager> UsageManager::with_time(
    std::shared_ptr<UsageApi> api, std::shared_ptr<device_auth::device_session> device,
    std::shared_ptr<runtime::clock> clock) {
  // Built as a shared object because the background tasks get their weak pointer from
  // `weak_from_this`.
  return std::make_shared<UsageManager>(std::move(api), std::move(device), std::move(clock));
}

UsageManager::UsageManager(std::shared_ptr<UsageApi> api,
                           std::shared_ptr<device_auth::device_session> device,
                           std::shared_ptr<runtime::clock> clock)
    : m_api(std::move(api)),
      m_device(std::move(device)),
      m_clock(std::move(clock)),
      m_snapshots(runtime::broadcast<UsageSnapshot>::create(k_usage_broadcast_capacity).first) {}

UsageManager::~UsageManager() {
  // The heartbeat holds no strong reference; ending it here keeps it from sleeping on for nothing.
  abort_heartbeat();
}

// --- reads and proofs -------------------------------------------------------------------------

void UsageManager::publish_locked() {
  // Sent while the caller holds the state mutex, so subscribers get the snapshots in the order of
  // the changes.
  m_snapshots.send(m_state.snapshot);
}

UsageSnapshot UsageManager::snapshot() const {
  std::lock_guard lock(m_state_mutex);
  return m_state.snapshot;
}

runtime::broadcast<UsageSnapshot>::receiver UsageManager::subscribe() const {
  return m_snapshots.subscribe();
}

result<std::string, usage_error> UsageManager::lease_id() const {
  std::lock_guard lock(m_state_mutex);
  // The id stays in the snapshot after a stop or an expiry, so having one does not mean that the
  // lease is active.
  if (!m_state.snapshot.lease_id)
    return lease_not_prepared();
  // In place: a text would also convert to the error type.
  return result<std::string, usage_error>(boost::system::in_place_value,
                                          *m_state.snapshot.lease_id);
}

result<bootstrap_proof, usage_error> UsageManager::take_bootstrap_proof() {
  std::lock_guard lock(m_state_mutex);
  if (!m_state.snapshot.lease_id)
    return lease_not_prepared();
  // Moves the proof out, so it is handed over once; a second call finds it empty and fails. The
  // lease check comes first so that a failed call does not use the proof up.
  auto proof = std::exchange(m_state.bootstrap_proof, std::nullopt);
  if (!proof)
    return proof_unavailable();
  return bootstrap_proof{*m_state.snapshot.lease_id, std::move(*proof)};
}

result<credentials::secret_string, usage_error> UsageManager::tts_proof() {
  std::lock_guard lock(m_state_mutex);
  // The recovering phase fails here as well. Unlike the bootstrap proof, this one is copied out
  // and can be asked for again.
  if (m_state.snapshot.phase != UsagePhase::active)
    return EdgeError::create("proof_unavailable", "TTS requires an active usage lease");
  if (!m_state.tts_proof)
    return EdgeError::create("proof_unavailable", "TTS proof is unavailable");
  return *m_state.tts_proof;
}

// --- device and summary -------------------------------------------------------------------------

awaitable<result<credentials::secret_string, usage_error>> UsageManager::require_device() {
  auto token = co_await m_device->access_token();
  // Two layers: an error means that the session could not answer, and an empty optional in a good
  // result means that there is no token, which becomes "authentication_required".
  if (!token)
    co_return EdgeError::create(token.error().code, token.error().message);
  if (!*token)
    co_return EdgeError::create("authentication_required",
                                "Desktop device authentication is required");
  co_return std::move(**token);
}

template <class T>
result<T, usage_error> UsageManager::checked(result<T, usage_error> outcome,
                                             const credentials::secret_string& token) {
  // Names the token that was refused and still passes the error on. There is no retry here; the
  // next request asks the session for a token again.
  if (!outcome && outcome.error().status == 401)
    m_device->invalidate_access_token(token);
  return outcome;
}

awaitable<result<std::uint64_t, usage_error>> UsageManager::refresh_summary() {
  // A lock of its own, because prepare, activate and the heartbeat cycle call this while they hold
  // the operation lock.
  auto guard = co_await m_summary_lock.lock();
  auto token = co_await require_device();
  if (!token)
    co_return token.error();
  auto answer = checked(co_await m_api->summary(*token), *token);
  if (!answer)
    co_return answer.error();
  const std::uint64_t available = answer->summary.available_seconds;
  // No generation check: the remaining time belongs to no single lease, so the figure is stored
  // even if the lease changed meanwhile.
  std::lock_guard lock(m_state_mutex);
  m_state.snapshot.remaining_seconds = available;
  publish_locked();
  co_return available;
}

// --- prepare and activate -----------------------------------------------------------------------

awaitable<result<std::uint64_t, usage_error>> UsageManager::prepare() {
  auto operation = co_await m_operation_lock.lock();
  // Done once the operation lock is held. `activate` starts its heartbeat under the same lock, so
  // a heartbeat from an activation that was just finishing is caught too.
  abort_heartbeat();
  auto token = co_await require_device();
  if (!token)
    co_return token.error();

  // A lease the heartbeat ended still owes the service its stop; a new prepare would otherwise
  // leave it open there. It is sent now, once, with the lease's own key, and changes nothing
  // here: a stopped snapshot during a start would make the session bridge stop that start.
  std::optional<std::pair<std::string, std::string>> owed;
  {
    std::lock_guard lock(m_state_mutex);
    // The phase is not looked at, so a lease that was prepared but not stopped is covered too.
    // Setting `stop_sent` under the mutex keeps a `stop` running at the same time from sending a
    // second request.
    if (m_state.snapshot.lease_id && !m_state.stop_sent && m_state.stop_key) {
      m_state.stop_sent = true;
      owed.emplace(*m_state.snapshot.lease_id, *m_state.stop_key);
    }
  }
  // The outcome is ignored so that a failed stop cannot block the new lease; a 401 still makes the
  // session drop the token.
  if (owed) {
    (void)checked(co_await m_api->lease_operation(*token, owed->first, "stop", owed->second),
                  *token);
  }

  auto device_id = co_await m_device->device_id();
  if (!device_id)
    co_return EdgeError::create(device_id.error().code, device_id.error().message);
  if (!*device_id)
    co_return EdgeError::create("authentication_required", "Authenticated device ID is required");
  // Tested before the prepare request, so a malformed id costs no lease.
  if (!text::is_uuid_text(**device_id))
    co_return EdgeError::create("invalid_device_id", "Authenticated device ID must be a UUID");

  auto answer =
      checked(co_await m_api->prepare_lease(*token, **device_id, new_idempotency_key()), *token);
  if (!answer)
    co_return answer.error();
  // Returns before the state is touched, so the snapshot still shows the earlier lease.
  if (answer->proof.audience != k_bootstrap_audience)
    co_return EdgeError::create("invalid_response", "Bootstrap proof audience is invalid");

  {
    std::lock_guard lock(m_state_mutex);
    // Makes answers and heartbeats of the previous lease stale, in the same locked step that
    // stores the new one.
    ++m_state.generation;
    take_lease(m_state.snapshot, answer->lease, UsagePhase::prepared);
    m_state.bootstrap_proof = std::move(answer->proof.token);
    m_state.tts_proof.reset();
    m_state.stop_key = new_idempotency_key();
    // The time of last contact belongs to the earlier lease; activation sets it anew.
    m_state.last_success.reset();
    m_state.stop_sent = false;
    publish_locked();
  }
  (void)co_await refresh_summary();
  // A failed summary refresh does not undo the prepare. The zero stands in just for a snapshot
  // without a version.
  co_return snapshot().lease_version.value_or(0);
}

awaitable<result<void, usage_error>> UsageManager::activate() {
  auto operation = co_await m_operation_lock.lock();
  std::string lease;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_state_mutex);
    // The phase must be exactly prepared, so a second activate on the same lease fails here
    // without a request.
    if (m_state.snapshot.phase != UsagePhase::prepared || !m_state.snapshot.lease_id)
      co_return lease_not_prepared();
    lease = *m_state.snapshot.lease_id;
    // Remembered before the first wait, so that a stop during the token or network call is noticed
    // when the answer is applied.
    generation = m_state.generation;
  }
  auto token = co_await require_device();
  if (!token)
    co_return token.error();
  auto answer = checked(
      co_await m_api->lease_operation(*token, lease, "activate", new_idempotency_key()), *token);
  if (!answer)
    co_return answer.error();
  if (auto applied = apply_operation(*answer, generation); !applied)
    co_return applied.error();
  (void)co_await refresh_summary();
  // Started while the operation lock is still held, so a prepare waiting for that lock finds the
  // task and can abort it.
  start_heartbeat(co_await boost::asio::this_coro::executor, generation);
  co_return result<void, usage_error>{};
}

result<void, usage_error> UsageManager::apply_operation(const OperationResponse& answer,
                                                        std::uint64_t generation) {
  const auto& lease = answer.lease;
  // Empty when the answer has no error, and an empty text matches none of the codes below.
  const auto code = answer.error ? std::string_view(answer.error->code) : std::string_view();
  // Refusals are tested before the proofs, since a refusing answer may carry none:
  // "usage_exhausted" without proofs must be reported as exhaustion, not as an invalid response.
  if (lease.stop || lease.status == "exhausted" || code == "usage_exhausted") {
    apply_lease(lease, UsagePhase::exhausted, generation);
    return usage_exhausted();
  }
  if (lease.status == "revoked" || code == "lease_revoked") {
    apply_lease(lease, UsagePhase::stopped, generation);
    return EdgeError::create("lease_revoked", "Usage lease was revoked");
  }
  if (!answer.proofs)
    return EdgeError::create("invalid_response", "Active usage proofs are missing");
  // Taken this late because `apply_lease`, called in the branches above, locks the same mutex
  // itself.
  std::lock_guard lock(m_state_mutex);
  // A stale answer counts as success and changes nothing, since whatever raised the generation has
  // already published its own state.
  if (m_state.generation != generation)
    return {};
  take_lease(m_state.snapshot, lease, UsagePhase::active);
  m_state.bootstrap_proof.reset();
  m_state.tts_proof = answer.proofs->tts;
  // Starts the contact window anew; `heartbeat_task` measures the time without a good answer from
  // here.
  m_state.last_success = m_clock->steady_now();
  publish_locked();
  return {};
}

// --- stop ---------------------------------------------------------------------------------------

awaitable<result<void, usage_error>> UsageManager::stop() {
  abort_heartbeat();
  std::optional<std::pair<std::string, std::string>> owed;
  {
    std::lock_guard lock(m_state_mutex);
    // There is no key yet if no prepare has succeeded.
    if (!m_state.stop_key)
      m_state.stop_key = new_idempotency_key();
    // Reads the old flag and sets the new one in one step, so of two stops for a lease just the
    // first sends a request.
    const bool was_sent = std::exchange(m_state.stop_sent, true);
    ++m_state.generation;
    m_state.bootstrap_proof.reset();
    m_state.tts_proof.reset();
    m_state.snapshot.phase = UsagePhase::stopped;
    publish_locked();
    if (m_state.snapshot.lease_id && !was_sent) {
      owed.emplace(*m_state.snapshot.lease_id, *m_state.stop_key);
      // Counted before the task is spawned and under the same lock, so `stops_settled` called
      // right after `stop` already waits for it.
      ++m_state.stops_pending;
    }
  }
  if (owed) {
    runtime::spawn(
        co_await boost::asio::this_coro::executor,
        stop_request_task(weak_from_this(), std::move(owed->first), std::move(owed->second)));
  }
  co_return result<void, usage_error>{};
}

awaitable<void> UsageManager::stop_request_task(std::weak_ptr<UsageManager> manager,
                                                std::string lease_id, std::string key) {
  // Holds the manager for the whole request, so a stop under way is finished even if its other
  // owners let go. With the manager already gone, no counter is left to settle.
  auto self = manager.lock();
  if (!self)
    co_return;
  // Counts the request down however the task ends.
  struct settle {
    UsageManager& owner;
    explicit settle(UsageManager& manager) : owner(manager) {}
    settle(const settle&) = delete;
    settle& operator=(const settle&) = delete;
    // The waiters are woken after the mutex is released, because they take it again to read the
    // count.
    ~settle() {
      bool all_done = false;
      {
        std::lock_guard lock(owner.m_state_mutex);
        all_done = --owner.m_state.stops_pending == 0;
      }
      if (all_done)
        owner.m_stops_done.notify_waiters();
    }
  };
  // Declared after `self`, so it is destroyed while the manager still exists, and before
  // `operation`, so the count falls once the operation lock is free again.
  const settle done{*self};
  // After a heartbeat cycle in flight, whose answer the stop's new generation makes stale.
  auto operation = co_await self->m_operation_lock.lock();
  auto token = co_await self->require_device();
  if (!token)
    co_return;
  auto answer =
      self->checked(co_await self->m_api->lease_operation(*token, lease_id, "stop", key), *token);
  if (answer)
    (void)co_await self->refresh_summary();
}

awaitable<void> UsageManager::stops_settled() {
  for (;;) {
    // Registered before the count is read; otherwise a notification between the check and the wait
    // would be lost. The loop is needed because another stop may have begun by the time the waiter
    // runs.
    auto registration = m_stops_done.register_wait();
    {
      std::lock_guard lock(m_state_mutex);
      if (m_state.stops_pending == 0)
        co_return;
    }
    co_await registration.wait();
  }
}

// --- heartbeat ----------------------------------------------------------------------------------

void UsageManager::start_heartbeat(const boost::asio::any_io_executor& executor,
                                   std::uint64_t generation) {
  std::lock_guard lock(m_state_mutex);
  // A stop that came while the activation ran has ended this lease already.
  if (m_state.generation != generation)
    return;
  // A handle still here belongs to a task that has ended or is ending on its own.
  m_state.heartbeat_task =
      runtime::spawn(executor, heartbeat_task(weak_from_this(), m_clock, generation));
}

void UsageManager::abort_heartbeat() {
  std::optional<runtime::join_handle<void>> task;
  {
    std::lock_guard lock(m_state_mutex);
    // Takes the handle out under the mutex, so two callers cannot both abort it, and `abort` then
    // runs with the mutex free.
    task = std::exchange(m_state.heartbeat_task, std::nullopt);
  }
  if (task)
    task->abort();
}

awaitable<void> UsageManager::heartbeat_task(std::weak_ptr<UsageManager> manager,
                                             std::shared_ptr<runtime::clock> clock,
                                             std::uint64_t generation) {
  for (;;) {
    // During the sleep the task holds the clock and a weak pointer, so it does not keep the
    // manager alive; the strong pointer below lasts for one round.
    co_await clock->sleep_for(k_heartbeat_interval);
    auto self = manager.lock();
    if (!self)
      co_return;
    {
      std::lock_guard lock(self->m_state_mutex);
      if (self->m_state.generation != generation)
        co_return;
    }
    auto cycle = co_await self->heartbeat_cycle(generation);
    if (cycle)
      continue;
    const auto& error = cycle.error();
    // Such an error ends the lease at once, without waiting for the contact limit. If
    // `apply_operation` has already ended it, the generation has moved on and `end_lease` changes
    // nothing.
    if (error.ends_lease()) {
      const bool exhausted = error.code == "usage_exhausted" || error.code == "lease_exhausted";
      self->end_lease(exhausted ? UsagePhase::exhausted : UsagePhase::stopped, generation);
      co_return;
    }
    bool expired = false;
    {
      std::lock_guard lock(self->m_state_mutex);
      if (self->m_state.last_success) {
        const auto now = clock->steady_now();
        // Held at zero if the clock reads no later than the last success, so the difference cannot
        // turn negative.
        const auto since = now > *self->m_state.last_success ? now - *self->m_state.last_success
                                                             : runtime::clock::duration::zero();
        // Reaching the limit exactly already counts as expired.
        expired = since >= k_lease_contact_limit;
      }
    }
    if (expired) {
      self->expire_lease(generation);
      co_return;
    }
    // The loop goes on after this, and the next good cycle makes the lease active again through
    // `apply_operation`.
    self->mark_recovering(generation);
  }
}

awaitable<result<void, usage_error>> UsageManager::heartbeat_cycle(std::uint64_t generation) {
  auto operation = co_await m_operation_lock.lock();
  {
    std::lock_guard lock(m_state_mutex);
    // A stop or a prepare ran while this cycle waited for the lock: the task ends at its check.
    if (m_state.generation != generation)
      co_return result<void, usage_error>{};
  }
  // Read again under the operation lock, after the generation check, so it is the id of the lease
  // this task belongs to.
  auto lease = lease_id();
  if (!lease)
    co_return lease.error();
  auto token = co_await require_device();
  if (!token)
    co_return token.error();
  auto answer = checked(
      co_await m_api->lease_operation(*token, *lease, "heartbeat", new_idempotency_key()), *token);
  if (!answer)
    co_return answer.error();
  if (auto applied = apply_operation(*answer, generation); !applied)
    co_return applied.error();
  (void)co_await refresh_summary();
  co_return result<void, usage_error>{};
}

void UsageManager::apply_lease(const LeaseWire& lease, UsagePhase phase, std::uint64_t generation) {
  std::lock_guard lock(m_state_mutex);
  if (m_state.generation != generation)
    return;
  // Raised so that the heartbeat task of this lease ends at its next check and a later answer
  // cannot revive it.
  ++m_state.generation;
  take_lease(m_state.snapshot, lease, phase);
  m_state.bootstrap_proof.reset();
  m_state.tts_proof.reset();
  publish_locked();
}

void UsageManager::end_lease(UsagePhase phase, std::uint64_t generation) {
  std::lock_guard lock(m_state_mutex);
  if (m_state.generation != generation)
    return;
  ++m_state.generation;
  // There is no lease answer to copy here, so the id, version and billed seconds keep their last
  // known values. `stop_sent` is untouched too, which lets a later `stop` or `prepare` still send
  // the stop request.
  m_state.bootstrap_proof.reset();
  m_state.tts_proof.reset();
  m_state.snapshot.phase = phase;
  // The task is the caller itself, ending now.
  m_state.heartbeat_task.reset();
  publish_locked();
}

void UsageManager::expire_lease(std::uint64_t generation) {
  std::lock_guard lock(m_state_mutex);
  if (m_state.generation != generation)
    return;
  ++m_state.generation;
  m_state.bootstrap_proof.reset();
  m_state.tts_proof.reset();
  // The service has not confirmed this end; it follows from silence alone, so the stop request is
  // still owed, as after `end_lease`.
  m_state.snapshot.phase = UsagePhase::stopped;
  publish_locked();
}

void UsageManager::mark_recovering(std::uint64_t generation) {
  std::lock_guard lock(m_state_mutex);
  if (m_state.generation != generation)
    return;
  // A lease in another phase, such as prepared or exhausted, is not turned into a recovering one.
  if (m_state.snapshot.phase != UsagePhase::active &&
      m_state.snapshot.phase != UsagePhase::recovering)
    return;
  // The generation stays as it is, because the same heartbeat task must be able to bring this
  // lease back. The proofs go, and a good cycle supplies a new TTS proof.
  m_state.snapshot.phase = UsagePhase::recovering;
  m_state.bootstrap_proof.reset();
  m_state.tts_proof.reset();
  publish_locked();
}

}  // namespace quillora::usage
