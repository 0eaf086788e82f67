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

void fake_usage::publish(usage::UsageSnapshot snapshot) {
  std::lock_guard lock(m_mutex);
  m_snapshot = snapshot;
  m_snapshots.send(std::move(snapshot));
}

boost::system::result<credentials::secret_string, usage::usage_error> fake_usage::tts_proof() {
  std::lock_guard lock(m_mutex);
  if (!m_tts_proof)
    return usage::usage_error{"proof_unavailable", "TTS proof is unavailable", std::nullopt};
  return credentials::secret_string(*m_tts_proof);
}

usage::UsageSnapshot fake_usage::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_snapshot;
}

runtime::broadcast<usage::UsageSnapshot>::receiver fake_usage::subscribe() const {
  return m_snapshots.subscribe();
}

std::size_t fake_usage::take_count() const {
  std::lock_guard lock(m_mutex);
  return m_takes;
}

}  // namespace quillora::testing
