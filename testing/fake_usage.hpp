#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "backend/usage/usage_service.hpp"

namespace quillora::testing {

// A usage service with one lease that the test prepares, keeping the bootstrap proof's rules:
// the proof is handed out once per prepared lease. The text-to-speech proof and the usage state
// are set by the test; `publish` sends a snapshot on the broadcast as the manager does on every
// change of the lease. Thread-safe.
class fake_usage final : public usage::usage_service {
 public:
  // Prepares a new lease, replacing the earlier one; without a proof the lease is prepared but
  // its proof never arrived.
  void prepare(std::string lease_id, std::optional<std::string> proof);
  // Makes the next take fail with `error`, whatever the lease holds.
  void fail_next_take(usage::usage_error error);
  // The proof `tts_proof` hands out; none (the default) answers "proof_unavailable".
  void set_tts_proof(std::optional<std::string> proof);
  // Makes `snapshot` the current state and sends it to every receiver.
  void publish(usage::UsageSnapshot snapshot);

  [[nodiscard]] boost::system::result<usage::bootstrap_proof, usage::usage_error>
  take_bootstrap_proof() override;
  [[nodiscard]] boost::system::result<credentials::secret_string, usage::usage_error> tts_proof()
      override;
  [[nodiscard]] usage::UsageSnapshot snapshot() const override;
  [[nodiscard]] runtime::broadcast<usage::UsageSnapshot>::receiver subscribe() const override;

  // Calls of take_bootstrap_proof so far, failed ones included.
  [[nodiscard]] std::size_t take_count() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_lease_id;             // guarded by m_mutex
  std::optional<std::string> m_proof;                // guarded by m_mutex
  std::optional<usage::usage_error> m_next_failure;  // guarded by m_mutex
  std::size_t m_takes = 0;                           // guarded by m_mutex
  std::optional<std::string> m_tts_proof;            // guarded by m_mutex
  usage::UsageSnapshot m_snapshot;                   // guarded by m_mutex
  runtime::broadcast<usage::UsageSnapshot>::sender m_snapshots =
      runtime::broadcast<usage::UsageSnapshot>::create(usage::k_usage_broadcast_capacity).first;
};

}  // namespace quillora::testing
