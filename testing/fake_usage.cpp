/*
 * Plays a usage service from memory: the test's setters script answers and faults, and the service
 * calls read that script under m_mutex. The lease operations go through enter first, which logs
 * the name and hands back a scripted failure, and then move m_phase or send a snapshot. The
 * one-time proof runs on a separate path, from prepare with a lease id to take_bootstrap_proof.
 */
#include "testing/fake_usage.hpp"

#include <utility>

namespace quillora::testing {

void fake_usage::prepare(std::string lease_id, std::optional<std::string> proof) {
  std::lock_guard lock(m_mutex);
  m_lease_id = std::move(lease_id);
  m_proof = std::move(proof);
}

void fake_usage::fail_next_take(usage::usage_error error) {
  std::lock_guard lock(m_mutex);
  m_next_failure = std::move(error);
}

// The scripted failure comes before the lease checks and is used up by one call. After
// prepare("a", "p"), the first take returns both values; a second one gives proof_unavailable,
// because the lease id stays while the proof is gone.
boost::system::result<usage::bootstrap_proof, usage::usage_error>
fake_usage::take_bootstrap_proof() {
  std::lock_guard lock(m_mutex);
  ++m_takes;
  if (m_next_failure) {
    usage::usage_error failure = std::move(*m_next_failure);
    m_next_failure.reset();
    return failure;
  }
  if (!m_lease_id) {
    return usage::lease_not_prepared();
  }
  if (!m_proof) {
    return usage::proof_unavailable();
  }
  usage::bootstrap_proof taken{*m_lease_id, credentials::secret_string(std::move(*m_proof))};
  m_proof.reset();
  return taken;
}

void fake_usage::set_tts_proof(std::optional<std::string> proof) {
  std::lock_guard lock(m_mutex);
  m_tts_proof = std::move(proof);
}

// The snapshot is copied into m_snapshot before it is moved into the send. Sending under the lock
// keeps the broadcast order equal to the order in which m_snapshot changed.
void fake_usage::publish(usage::UsageSnapshot snapshot) {
  std::lock_guard lock(m_mutex);
  m_snapshot = snapshot;
  m_phase = snapshot.phase;
  m_snapshots.send(std::move(snapshot));
}

// The proof is copied out, so repeated calls get it again, unlike the bootstrap proof.
boost::system::result<credentials::secret_string, usage::usage_error> fake_usage::tts_proof() {
  std::lock_guard lock(m_mutex);
  if (m_tts_proof)
    return credentials::secret_string(*m_tts_proof);
  if (m_phase != usage::UsagePhase::active)
    return usage::usage_error{"proof_unavailable", "TTS requires an active usage lease",
                              std::nullopt};
  return usage::usage_error{"proof_unavailable", "TTS proof is unavailable", std::nullopt};
}

usage::UsageSnapshot fake_usage::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_snapshot;
}

runtime::broadcast<usage::UsageSnapshot>::receiver fake_usage::subscribe() const {
  return m_snapshots.subscribe();
}

void fake_usage::fail_next(std::string operation, usage::usage_error error) {
  std::lock_guard lock(m_mutex);
  m_failures.emplace_back(std::move(operation), std::move(error));
}

void fake_usage::set_lease_version(std::uint64_t version) {
  std::lock_guard lock(m_mutex);
  m_lease_version = version;
}

void fake_usage::set_available_seconds(std::uint64_t seconds) {
  std::lock_guard lock(m_mutex);
  m_available_seconds = seconds;
}

void fake_usage::hold_stops() {
  std::lock_guard lock(m_mutex);
  m_stops_held = true;
}

void fake_usage::release_stops() {
  {
    std::lock_guard lock(m_mutex);
    m_stops_held = false;
  }
  // The flag is already clear here, so a woken waiter that checks it again can finish.
  m_stops_released.notify_waiters();
}

// Takes m_mutex itself, so callers must not hold it. With failures queued for "stop" and then
// "summary", entering "summary" removes the second and leaves the first for a later stop.
std::optional<usage::usage_error> fake_usage::enter(std::string_view operation) {
  std::lock_guard lock(m_mutex);
  m_operations.emplace_back(operation);
  for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
    if (it->first == operation) {
      usage::usage_error failure = std::move(it->second);
      m_failures.erase(it);
      return failure;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<boost::system::result<std::uint64_t, usage::usage_error>>
fake_usage::prepare() {
  if (auto failure = enter("prepare"))
    co_return std::move(*failure);
  std::lock_guard lock(m_mutex);
  m_phase = usage::UsagePhase::prepared;
  co_return m_lease_version;
}

boost::asio::awaitable<boost::system::result<void, usage::usage_error>> fake_usage::activate() {
  if (auto failure = enter("activate"))
    co_return std::move(*failure);
  std::lock_guard lock(m_mutex);
  m_phase = usage::UsagePhase::active;
  co_return boost::system::result<void, usage::usage_error>{};
}

// The phase becomes stopped even when a failure is scripted; prepare and activate leave the phase
// alone when they fail.
boost::asio::awaitable<boost::system::result<void, usage::usage_error>> fake_usage::stop() {
  auto failure = enter("stop");
  {
    std::lock_guard lock(m_mutex);
    m_phase = usage::UsagePhase::stopped;
  }
  if (failure)
    co_return std::move(*failure);
  co_return boost::system::result<void, usage::usage_error>{};
}

boost::asio::awaitable<boost::system::result<std::uint64_t, usage::usage_error>>
fake_usage::refresh_summary() {
  if (auto failure = enter("summary"))
    co_return std::move(*failure);
  std::lock_guard lock(m_mutex);
  m_snapshot.remaining_seconds = m_available_seconds;
  m_snapshots.send(m_snapshot);
  co_return m_available_seconds;
}

boost::asio::awaitable<void> fake_usage::stops_settled() {
  for (;;) {
    // Registering before the flag is read keeps a release that lands between the check and the
    // wait from being missed. The lock ends before the co_await, so release_stops can take it
    // meanwhile.
    auto registration = m_stops_released.register_wait();
    {
      std::lock_guard lock(m_mutex);
      if (!m_stops_held)
        co_return;
    }
    co_await registration.wait();
  }
}

std::vector<std::string> fake_usage::operations() const {
  std::lock_guard lock(m_mutex);
  return m_operations;
}

std::size_t fake_usage::take_count() const {
  std::lock_guard lock(m_mutex);
  return m_takes;
}

}  // namespace quillora::testing
