#pragma once

// The usage function of the fake hosted functions, as a state machine: leases that a signed-in
// device prepares, activates, keeps alive and stops, the bootstrap and text-to-speech proofs they
// carry, and the account's usage summary. Used by fake_hosted_functions, which routes requests
// under the usage endpoint here and keeps it behind its lock.
//
// Every request must carry "Authorization: Bearer <token>" with an access token the device-auth
// machine issued and has not signed out (else 401 "invalid_token"), and a POST a JSON object body
// with the keys the desktop sends as strings (else 400 "invalid_request"). Each idempotency key
// is logged with its route; a key used again for the same route is answered as the first time,
// with "replayed" true, and changes nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_relay.hpp"

namespace quillora::testing {

struct usage_settings {
  // The account's available seconds at the start; each heartbeat bills `heartbeat_seconds` of
  // them. A prepare while none is left is refused with 402 "usage_exhausted".
  std::uint64_t available_seconds = 3600;
  std::uint64_t heartbeat_seconds = 15;
  // The heartbeat (counted from 1 for each lease) whose answer reports the lease exhausted
  // (status "exhausted", "stop" true, no proofs); none: only when the seconds run out.
  std::optional<unsigned> exhaust_on_heartbeat;
  // The audience of the bootstrap proofs handed out with a prepared lease.
  std::string bootstrap_audience = "soniox-bootstrap";
};

// One lease as the service sees it.
struct hosted_lease {
  std::string id;
  std::string device_id;
  // "prepared", "active", "exhausted" or "stopped".
  std::string status;
  std::uint64_t version = 0;
  std::uint64_t billable_seconds = 0;
  unsigned heartbeats = 0;
  std::optional<std::string> last_heartbeat_at;
  // Stop requests that reached the lease, replays included.
  unsigned stops = 0;
  // The proofs issued with it, newest last.
  std::string bootstrap_proof;
  std::vector<std::string> tts_proofs;
};

// One idempotency key as received.
struct usage_key_use {
  std::string route;
  std::string key;
  bool replayed = false;
};

class hosted_usage {
 public:
  // Which device a bearer token belongs to; none for a token that is not valid.
  using token_check = std::function<std::optional<std::string>(std::string_view token)>;

  // Answers a request to `route` (the path under the usage endpoint, without its leading "/" or
  // a query, still percent-encoded: "leases", "leases/{id}/heartbeat", "summary"). Not
  // thread-safe.
  [[nodiscard]] relay_response answer(const recorded_request& request, std::string_view route,
                                      const token_check& device_of);

  void set_settings(usage_settings settings);
  [[nodiscard]] const usage_settings& settings() const { return m_settings; }

  [[nodiscard]] std::vector<hosted_lease> leases() const;
  [[nodiscard]] const std::vector<usage_key_use>& keys() const { return m_keys; }
  [[nodiscard]] std::uint64_t available_seconds() const { return m_available; }
  // Every proof issued so far, in order (also listed for the scan of the suite's output).
  [[nodiscard]] const std::vector<std::string>& issued_proofs() const { return m_proofs; }

 private:
  relay_response prepare(const recorded_request& request, const std::string& device_id);
  relay_response operate(const std::string& lease_id, std::string_view operation,
                         const std::string& device_id);
  relay_response summary(const std::string& device_id) const;

  std::string issue(std::string_view prefix);
  std::string random_text(std::size_t length);

  usage_settings m_settings;
  std::uint64_t m_available = m_settings.available_seconds;
  std::mt19937_64 m_random{std::random_device{}()};
  std::vector<hosted_lease> m_leases;
  std::vector<usage_key_use> m_keys;
  // The first answer given to each route and key.
  std::map<std::pair<std::string, std::string>, relay_response> m_replays;
  std::vector<std::string> m_proofs;
};

// A lease object as the service writes it, for tests that script an answer around one.
struct usage_lease_fields {
  std::string id = "lease-1";
  std::string status = "active";
  std::uint64_t lease_version = 1;
  std::uint64_t billable_seconds = 0;
  std::optional<std::string> last_heartbeat_at;
  bool stop = false;
};
[[nodiscard]] std::string usage_lease_json(const usage_lease_fields& lease);
// {"lease":L,"proof":{"audience":A,"token":T}}
[[nodiscard]] std::string usage_prepare_json(const usage_lease_fields& lease,
                                             std::string_view audience, std::string_view token);
// {"lease":L,"replayed":false[,"proofs":{"soniox_temp_key":K,"tts":T}][,"error":{...}]}
[[nodiscard]] std::string usage_operation_json(
    const usage_lease_fields& lease, std::optional<std::string_view> tts_proof,
    std::optional<std::pair<std::string_view, std::string_view>> error = std::nullopt);
// {"summary":{"available_seconds":N,"prepared_lease_count":0,"active_lease_count":0}}
[[nodiscard]] std::string usage_summary_json(std::uint64_t available_seconds);
// A 200 answer with a JSON body.
[[nodiscard]] relay_response usage_json_answer(std::string body, unsigned status = 200);

}  // namespace quillora::testing
