#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/broadcast.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/usage/usage_api.hpp"
#include "backend/usage/usage_service.hpp"
#include "backend/usage/usage_snapshot.hpp"

// The one owner of this desktop's usage lease with the hosted usage service: the lease as the
// service last reported it, the proofs handed out with it, the account's remaining usage, and the
// snapshot broadcast that the pages follow.
//
// Executor: every operation runs on its caller's executor (a worker of the io_context). The
// heartbeat and the background stop are tasks of their own, spawned on the executor of the call
// that starts them (`activate`, `stop`).
//
// Locks, taken in this order and never the other way:
//  - the operation lock (asynchronous, FIFO): held by `prepare`, `activate`, each heartbeat cycle
//    and each background stop request across their requests, so lease operations never overlap.
//    `stop`'s own local step does not take it: a stop never waits behind a heartbeat in flight.
//  - the summary lock (asynchronous): held by `refresh_summary` across its request.
//  - the state lock (a short blocking lock): guards every field marked below; held only to copy
//    or replace fields and to publish, never across a wait.
//
// Generations: `generation` grows when a lease is prepared, when a stop begins and when an
// answer or the heartbeat ends the lease. Every change made on behalf of an answer or of the
// heartbeat carries the generation it started under and is dropped when that is no longer the
// current one, so a late answer for an older lease changes nothing.
//
// Lifetime: shared. The heartbeat and the background stop hold only a weak reference and take a
// strong one for one cycle (one request) at a time, so they never keep the manager alive. The
// API, the device session and the clock are shared and outlive the tasks.
//
// Requests: one per step, never retried; each answered with HTTP status 401 makes the manager
// forget the device's cached access token (only while it is still the one that request carried),
// so the next operation refreshes it. Nothing here writes a line; no proof or token reaches a
// snapshot, an error or an event.
namespace quillora::usage {

// The pause between the end of one heartbeat cycle and the next request.
inline constexpr std::chrono::seconds k_heartbeat_interval{15};
// How long a lease may go without an applied answer before a failing heartbeat ends it.
inline constexpr std::chrono::seconds k_lease_contact_limit{60};

class UsageManager final : public usage_service, public std::enable_shared_from_this<UsageManager> {
 public:
  // On the real clock.
  [[nodiscard]] static std::shared_ptr<UsageManager> create(
      std::shared_ptr<UsageApi> api, std::shared_ptr<device_auth::device_session> device);
  // `clock` measures the 60-second rule and the heartbeat's pauses (the manual clock in tests).
  [[nodiscard]] static std::shared_ptr<UsageManager> with_time(
      std::shared_ptr<UsageApi> api, std::shared_ptr<device_auth::device_session> device,
      std::shared_ptr<runtime::clock> clock);

  UsageManager(const UsageManager&) = delete;
  UsageManager& operator=(const UsageManager&) = delete;
  ~UsageManager() override;

  // usage_service ---------------------------------------------------------------------------
  [[nodiscard]] boost::system::result<bootstrap_proof, usage_error> take_bootstrap_proof() override;
  // Only while the phase is active: "TTS requires an active usage lease" otherwise, "TTS proof is
  // unavailable" when the active lease brought none. The proof stays for further calls.
  [[nodiscard]] boost::system::result<credentials::secret_string, usage_error> tts_proof() override;
  [[nodiscard]] UsageSnapshot snapshot() const override;
  [[nodiscard]] runtime::broadcast<UsageSnapshot>::receiver subscribe() const override;

  // Under the operation lock: cancels the heartbeat; takes the access token; sends a stop the
  // held lease still owes (an earlier heartbeat ended it), its outcome ignored, with no phase
  // change and nothing published; takes the device id, which must be a UUID ("invalid_device_id"
  // "Authenticated device ID must be a UUID", "authentication_required" "Authenticated device ID
  // is required" when none); prepares with a new key; refuses a proof whose audience is not
  // exactly "soniox-bootstrap" ("invalid_response" "Bootstrap proof audience is invalid"). Then
  // the lease is prepared (generation + 1, new stop key, stop owed), published, the summary
  // refreshed (its failure ignored), and its lease version answered.
  boost::asio::awaitable<boost::system::result<std::uint64_t, usage_error>> prepare() override;
  // Under the operation lock: the prepared lease is activated with a new key and the answer
  // applied (`apply_operation`); the summary refreshed (its failure ignored); the heartbeat
  // started under the generation noted before the request.
  boost::asio::awaitable<boost::system::result<void, usage_error>> activate() override;
  // At once, without the operation lock: the heartbeat aborted; under the state lock the stop
  // key made if there is none, the stop marked sent, generation + 1, the proofs cleared, phase
  // stopped, published. When the lease owed its stop, a background task (weak reference, under
  // the operation lock, so after a cycle in flight) sends it once with the lease's stop key and
  // then refreshes the summary; its outcome is dropped. Never fails.
  boost::asio::awaitable<boost::system::result<void, usage_error>> stop() override;
  // Under the summary lock.
  boost::asio::awaitable<boost::system::result<std::uint64_t, usage_error>> refresh_summary()
      override;
  boost::asio::awaitable<void> stops_settled() override;

  // The current lease id; "lease_not_prepared" when no lease was ever prepared.
  [[nodiscard]] boost::system::result<std::string, usage_error> lease_id() const;
  // The device's access token; its failure's code and message without the status, or
  // "authentication_required" "Desktop device authentication is required" when signed out.
  boost::asio::awaitable<boost::system::result<credentials::secret_string, usage_error>>
  require_device();

  // Takes an activate or heartbeat answer into the state under generation `generation`:
  // exhausted (the lease's `stop`, status "exhausted" or error "usage_exhausted") ends the lease
  // as exhausted and fails "usage_exhausted" "Available usage is exhausted"; revoked (status
  // "revoked" or error "lease_revoked") ends it as stopped and fails "lease_revoked" "Usage lease
  // was revoked"; no proofs fails "invalid_response" "Active usage proofs are missing" and
  // changes nothing; otherwise, while the generation is current, the lease values and the text-
  // to-speech proof are replaced, phase active, published. Does not suspend.
  boost::system::result<void, usage_error> apply_operation(const OperationResponse& answer,
                                                           std::uint64_t generation);

  // Use `create` or `with_time`.
  UsageManager(std::shared_ptr<UsageApi> api, std::shared_ptr<device_auth::device_session> device,
               std::shared_ptr<runtime::clock> clock);

 private:
  struct state {
    UsageSnapshot snapshot;
    std::optional<credentials::secret_string> bootstrap_proof;
    std::optional<credentials::secret_string> tts_proof;
    std::optional<std::string> stop_key;
    std::optional<runtime::clock::steady_time> last_success;
    std::optional<runtime::join_handle<void>> heartbeat_task;
    std::uint64_t generation = 0;
    bool stop_sent = true;
    // Background stop requests not yet ended.
    std::size_t stops_pending = 0;
  };

  static boost::asio::awaitable<void> heartbeat_task(std::weak_ptr<UsageManager> manager,
                                                     std::shared_ptr<runtime::clock> clock,
                                                     std::uint64_t generation);
  static boost::asio::awaitable<void> stop_request_task(std::weak_ptr<UsageManager> manager,
                                                        std::string lease_id, std::string key);
  // One heartbeat request and its answer, under the operation lock; the cycle's first error.
  boost::asio::awaitable<boost::system::result<void, usage_error>> heartbeat_cycle(
      std::uint64_t generation);

  // The api call's outcome, having forgotten `token` at the device session when it was refused
  // with status 401.
  template <class T>
  boost::system::result<T, usage_error> checked(boost::system::result<T, usage_error> outcome,
                                                const credentials::secret_string& token);

  // Each under the state lock, a no-op unless `generation` is the current one.
  void apply_lease(const LeaseWire& lease, UsagePhase phase, std::uint64_t generation);
  void end_lease(UsagePhase phase, std::uint64_t generation);
  void expire_lease(std::uint64_t generation);
  void mark_recovering(std::uint64_t generation);
  void abort_heartbeat();
  // Spawns the heartbeat on `executor` unless the generation moved on meanwhile.
  void start_heartbeat(const boost::asio::any_io_executor& executor, std::uint64_t generation);
  // Copies the snapshot onto the broadcast; the state lock is held.
  void publish_locked();

  const std::shared_ptr<UsageApi> m_api;
  const std::shared_ptr<device_auth::device_session> m_device;
  const std::shared_ptr<runtime::clock> m_clock;
  runtime::broadcast<UsageSnapshot>::sender m_snapshots;

  runtime::async_mutex m_operation_lock;
  runtime::async_mutex m_summary_lock;
  // Woken when `stops_pending` falls to 0.
  runtime::notify m_stops_done;

  mutable std::mutex m_state_mutex;
  state m_state;  // guarded by m_state_mutex
};

}  // namespace quillora::usage
