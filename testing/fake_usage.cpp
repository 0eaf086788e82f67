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

std::size_t fake_usage::take_count() const {
  std::lock_guard lock(m_mutex);
  return m_takes;
}

}  // namespace quillora::testing
