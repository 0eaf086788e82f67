#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "backend/usage/usage_service.hpp"

namespace quillora::testing {

// A usage service with one lease that the test prepares, keeping the bootstrap proof's rules:
// the proof is handed out once per prepared lease. Thread-safe.
class fake_usage final : public usage::usage_service {
 public:
  // Prepares a new lease, replacing the earlier one; without a proof the lease is prepared but
  // its proof never arrived.
  void prepare(std::string lease_id, std::optional<std::string> proof);
  // Makes the next take fail with `error`, whatever the lease holds.
  void fail_next_take(usage::usage_error error);

  [[nodiscard]] boost::system::result<usage::bootstrap_proof, usage::usage_error>
  take_bootstrap_proof() override;

  // Calls of take_bootstrap_proof so far, failed ones included.
  [[nodiscard]] std::size_t take_count() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_lease_id;             // guarded by m_mutex
  std::optional<std::string> m_proof;                // guarded by m_mutex
  std::optional<usage::usage_error> m_next_failure;  // guarded by m_mutex
  std::size_t m_takes = 0;                           // guarded by m_mutex
};

}  // namespace quillora::testing
