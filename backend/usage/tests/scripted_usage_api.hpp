#pragma once

// A usage API for the manager's suites: it records every call (operation, lease, key, token,
// device), answers from queues the test fills (or with a plain good answer when a queue is
// empty), and can hold the calls of an operation until the test releases them, so that a test
// can act while a request is in flight. Thread-safe: the test thread scripts and reads while the
// manager's tasks call in.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/runtime/notify.hpp"
#include "backend/usage/usage_api.hpp"

namespace quillora::usage::testing_support {

using device_auth::EdgeError;

struct api_call {
  // "prepare", "activate", "heartbeat", "stop" or "summary".
  std::string operation;
  std::string lease_id;
  std::string key;
  std::string token;
  std::string device_id;
};

// A lease as the service would report it, for scripted answers.
inline LeaseWire wire_lease(std::string id, std::string status, std::uint64_t version,
                            std::uint64_t billable = 0, bool stop = false) {
  LeaseWire lease;
  lease.id = std::move(id);
  lease.status = std::move(status);
  lease.lease_version = version;
  lease.billable_seconds = billable;
  lease.prepared_expires_at = "2030-01-01T00:05:00Z";
  if (billable > 0)
    lease.last_heartbeat_at = "2030-01-01T00:00:" + std::to_string(billable) + "Z";
  lease.stop = stop;
  return lease;
}

inline OperationResponse wire_operation(LeaseWire lease, std::optional<std::string> tts_proof) {
  OperationResponse answer;
  answer.lease = std::move(lease);
  if (tts_proof)
    answer.proofs = ProofsWire{credentials::secret_string("stk-sEcReT"),
                               credentials::secret_string(std::move(*tts_proof))};
  return answer;
}

class scripted_usage_api final : public UsageApi {
 public:
  using prepare_result = boost::system::result<PrepareResponse, EdgeError>;
  using operation_result = boost::system::result<OperationResponse, EdgeError>;
  using summary_result = boost::system::result<UsageSummary, EdgeError>;

  void script_prepare(prepare_result answer) {
    std::lock_guard lock(m_mutex);
    m_prepares.push_back(std::move(answer));
  }
  // `operation`: "activate", "heartbeat" or "stop".
  void script(const std::string& operation, operation_result answer) {
    std::lock_guard lock(m_mutex);
    m_operations[operation].push_back(std::move(answer));
  }
  void script_summary(summary_result answer) {
    std::lock_guard lock(m_mutex);
    m_summaries.push_back(std::move(answer));
  }
  // Calls of `operation` (recorded at once) wait until `release(operation)`.
  void hold(const std::string& operation) {
    std::lock_guard lock(m_mutex);
    m_held.insert(operation);
  }
  void release(const std::string& operation) {
    {
      std::lock_guard lock(m_mutex);
      m_held.erase(operation);
    }
    m_released.notify_waiters();
  }

  [[nodiscard]] std::vector<api_call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  [[nodiscard]] std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      out.push_back(c.operation);
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
  }
  // Calls that were still held when their task was cancelled.
  [[nodiscard]] std::size_t abandoned() const {
    std::lock_guard lock(m_mutex);
    return m_abandoned;
  }

  boost::asio::awaitable<prepare_result> prepare_lease(credentials::secret_string access_token,
                                                       std::string client_instance_id,
                                                       std::string idempotency_key) override {
    // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
    api_call call{"prepare", "", std::move(idempotency_key), std::string(access_token.expose()),
                  std::move(client_instance_id)};
    co_await enter(std::move(call));
    std::lock_guard lock(m_mutex);
    if (!m_prepares.empty()) {
      auto answer = std::move(m_prepares.front());
      m_prepares.pop_front();
      co_return answer;
    }
    ++m_leases;
    PrepareResponse answer;
    answer.lease = wire_lease("lease-" + std::to_string(m_leases), "prepared", 1);
    answer.proof = ProofWire{"soniox-bootstrap",
                             credentials::secret_string("bp-sEcReT-" + std::to_string(m_leases))};
    co_return answer;
  }

  boost::asio::awaitable<operation_result> lease_operation(credentials::secret_string access_token,
                                                           std::string lease_id,
                                                           std::string operation,
                                                           std::string idempotency_key) override {
    api_call call{operation, lease_id, std::move(idempotency_key),
                  std::string(access_token.expose()), ""};
    co_await enter(std::move(call));
    std::lock_guard lock(m_mutex);
    auto& queue = m_operations[operation];
    if (!queue.empty()) {
      auto answer = std::move(queue.front());
      queue.pop_front();
      co_return answer;
    }
    ++m_versions;
    if (operation == "stop")
      co_return wire_operation(wire_lease(lease_id, "stopped", 100 + m_versions), std::nullopt);
    co_return wire_operation(wire_lease(lease_id, "active", 100 + m_versions),
                             "tts-sEcReT-" + std::to_string(m_versions));
  }

  boost::asio::awaitable<summary_result> summary(credentials::secret_string access_token) override {
    api_call call{"summary", "", "", std::string(access_token.expose()), ""};
    co_await enter(std::move(call));
    std::lock_guard lock(m_mutex);
    if (!m_summaries.empty()) {
      auto answer = std::move(m_summaries.front());
      m_summaries.pop_front();
      co_return answer;
    }
    co_return UsageSummary{UsageSummaryWire{3600, 0, 1}};
  }

 private:
  boost::asio::awaitable<void> enter(api_call call) {
    const std::string operation = call.operation;
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(std::move(call));
    }
    for (;;) {
      auto registration = m_released.register_wait();
      {
        std::lock_guard lock(m_mutex);
        if (!m_held.contains(operation))
          co_return;
      }
      try {
        co_await registration.wait();
      } catch (...) {
        std::lock_guard lock(m_mutex);
        ++m_abandoned;
        throw;
      }
    }
  }

  mutable std::mutex m_mutex;
  std::vector<api_call> m_calls;                                     // guarded by m_mutex
  std::deque<prepare_result> m_prepares;                             // guarded by m_mutex
  std::map<std::string, std::deque<operation_result>> m_operations;  // guarded by m_mutex
  std::deque<summary_result> m_summaries;                            // guarded by m_mutex
  std::set<std::string> m_held;                                      // guarded by m_mutex
  std::size_t m_abandoned = 0;                                       // guarded by m_mutex
  std::uint64_t m_leases = 0;                                        // guarded by m_mutex
  std::uint64_t m_versions = 0;                                      // guarded by m_mutex
  runtime::notify m_released;
};

}  // namespace quillora::usage::testing_support
