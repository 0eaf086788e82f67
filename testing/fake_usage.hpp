#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/runtime/notify.hpp"
#include "backend/usage/usage_service.hpp"

namespace quillora::testing {

// A usage service with one lease that the test prepares, keeping the bootstrap proof's rules:
// the proof is handed out once per prepared lease. The text-to-speech proof and the usage state
// are set by the test; `publish` sends a snapshot on the broadcast as the manager does on every
// change of the lease.
//
// The lease operations (`prepare()`, `activate`, `stop`, `refresh_summary`) are recorded by name
// and answer what the test scripted (success by default; `prepare()` answers the lease version
// set, 1 by default). They move the phase that `tts_proof` looks at (prepared, active, stopped)
// without publishing; the lease and proof prepared by the test stay as they are. `stop` succeeds
// at once like the manager's; `hold_stops` makes `stops_settled` wait until `release_stops`, as
// for a stop request still under way. Thread-safe.
class fake_usage final : public usage::usage_service {
 public:
  // Prepares a new lease, replacing the earlier one; without a proof the lease is prepared but
  // its proof never arrived.
  void prepare(std::string lease_id, std::optional<std::string> proof);
  // Makes the next take fail with `error`, whatever the lease holds.
  void fail_next_take(usage::usage_error error);
  // The proof `tts_proof` hands out, whatever the phase; with none (the default) it answers
  // "proof_unavailable": "TTS requires an active usage lease" unless the phase is active, else
  // "TTS proof is unavailable".
  void set_tts_proof(std::optional<std::string> proof);
  // What the next calls of each lease operation answer, in order; once used up, success.
  void fail_next(std::string operation, usage::usage_error error);
  // The version `prepare()` answers, and the available seconds `refresh_summary` answers (and
  // stores as the remaining seconds, publishing).
  void set_lease_version(std::uint64_t version);
  void set_available_seconds(std::uint64_t seconds);
  // While held, `stops_settled` does not end.
  void hold_stops();
  void release_stops();
  // Makes `snapshot` the current state and sends it to every receiver.
  void publish(usage::UsageSnapshot snapshot);

  [[nodiscard]] boost::system::result<usage::bootstrap_proof, usage::usage_error>
  take_bootstrap_proof() override;
  [[nodiscard]] boost::system::result<credentials::secret_string, usage::usage_error> tts_proof()
      override;
  [[nodiscard]] usage::UsageSnapshot snapshot() const override;
  [[nodiscard]] runtime::broadcast<usage::UsageSnapshot>::receiver subscribe() const override;
  boost::asio::awaitable<boost::system::result<std::uint64_t, usage::usage_error>> prepare()
      override;
  boost::asio::awaitable<boost::system::result<void, usage::usage_error>> activate() override;
  boost::asio::awaitable<boost::system::result<void, usage::usage_error>> stop() override;
  boost::asio::awaitable<boost::system::result<std::uint64_t, usage::usage_error>> refresh_summary()
      override;
  boost::asio::awaitable<void> stops_settled() override;

  // Calls of take_bootstrap_proof so far, failed ones included.
  [[nodiscard]] std::size_t take_count() const;
  // The lease operations called so far, in order: "prepare", "activate", "stop", "summary".
  [[nodiscard]] std::vector<std::string> operations() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_lease_id;                               // guarded by m_mutex
  std::optional<std::string> m_proof;                                  // guarded by m_mutex
  std::optional<usage::usage_error> m_next_failure;                    // guarded by m_mutex
  std::size_t m_takes = 0;                                             // guarded by m_mutex
  std::optional<std::string> m_tts_proof;                              // guarded by m_mutex
  usage::UsageSnapshot m_snapshot;                                     // guarded by m_mutex
  usage::UsagePhase m_phase = usage::UsagePhase::stopped;              // guarded by m_mutex
  std::vector<std::pair<std::string, usage::usage_error>> m_failures;  // guarded by m_mutex
  std::vector<std::string> m_operations;                               // guarded by m_mutex
  std::uint64_t m_lease_version = 1;                                   // guarded by m_mutex
  std::uint64_t m_available_seconds = 3600;                            // guarded by m_mutex
  bool m_stops_held = false;                                           // guarded by m_mutex
  runtime::notify m_stops_released;

  // The scripted failure of `operation`, recorded as called; under no lock.
  std::optional<usage::usage_error> enter(std::string_view operation);
  runtime::broadcast<usage::UsageSnapshot>::sender m_snapshots =
      runtime::broadcast<usage::UsageSnapshot>::create(usage::k_usage_broadcast_capacity).first;
};

}  // namespace quillora::testing
