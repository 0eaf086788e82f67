#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_relay.hpp"
#include "testing/hosted_device_auth.hpp"
#include "testing/hosted_usage.hpp"
#include "testing/local_server.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::testing {

// The hosted functions on 127.0.0.1, over http or TLS, for tests of device sign-in and usage
// metering. Requests under the base path (the device-auth function) are answered, in this order,
// by:
// 1. a scripted answer of the route, when one is left: `script` queues answers per method and
//    route, each used once, in order, with any framing and fault of `relay_response` (status,
//    headers, body, chunked or close-delimited, lying length, delay, stall after N bytes, drop);
// 2. otherwise the device-auth state machine (hosted_device_auth.hpp): "challenges",
//    "challenges/{id}/status", "challenges/{id}/cancel", "exchange", "refresh" and "logout";
//    any other route is 404 "not_found" in the service's error envelope.
// Requests under the usage endpoint (the base path with its final "/device-auth" replaced by
// "/usage", as the desktop derives it, or the base path followed by "/usage") go the same way
// through `script_usage` and then the usage state machine (hosted_usage.hpp): "leases",
// "leases/{id}/activate", "leases/{id}/heartbeat", "leases/{id}/stop" and "summary", which
// accept the access tokens the device-auth machine issued.
// Requests outside both are 404 "not_found". A scripted request does not reach a machine (it does
// not count as a poll or a heartbeat, for instance).
//
// Every request is recorded as received. Every secret the machine issues is listed for the scan of
// the suite's output (testing/secret_list.hpp) and kept for `issued_secrets`.
//
// Threads: one server thread of its own; every member function is thread-safe, and waits are
// bounded (false on timeout).
struct hosted_functions_options {
  // Serve https with this identity (for instance `get_test_certificates().localhost`).
  std::optional<pem_identity> tls_identity;
  // Where the device-auth function lies; any path, "" or "/" for the root. A trailing "/" is
  // ignored.
  std::string base_path = "/functions/v1/device-auth";
  device_auth_settings device_auth;
};

class fake_hosted_functions {
 public:
  explicit fake_hosted_functions(hosted_functions_options options = {});
  ~fake_hosted_functions();
  fake_hosted_functions(const fake_hosted_functions&) = delete;
  fake_hosted_functions& operator=(const fake_hosted_functions&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // The function's URL as a deployment sets it ("http://127.0.0.1:<port><base path>", or
  // "https://localhost:<port><base path>" under TLS), without a trailing "/".
  [[nodiscard]] std::string base_url() const;

  // Queues `answer` for the next request whose method is `method` ("" for any) and whose route
  // matches `route`: the path under the base without its leading "/" and without the query,
  // compared segment by segment as received (percent-encoded), where a segment "*" matches any one
  // segment, the empty one included ("challenges/*/status").
  void script(std::string method, std::string route, relay_response answer);
  // The same for a route under the usage endpoint ("leases/*/heartbeat").
  void script_usage(std::string method, std::string route, relay_response answer);
  // The usage endpoint's URL with its final "/" (what the desktop derives from `base_url`).
  [[nodiscard]] std::string usage_url() const;

  // Applies to the challenges and tokens made from now on.
  void set_device_auth(device_auth_settings settings);
  // A device signed in without a challenge (hosted_device_auth::sign_in_device).
  hosted_device sign_in_device();
  // A valid access token for a device signed in here (hosted_device_auth::issue_access_token).
  std::string issue_access_token(const hosted_device& device);

  // The usage machine's settings (the available seconds restart from them), its leases, the
  // idempotency keys it received, the seconds the account has left and the proofs it issued.
  void set_usage(usage_settings settings);
  [[nodiscard]] std::vector<hosted_lease> leases() const;
  [[nodiscard]] std::vector<usage_key_use> usage_keys() const;
  [[nodiscard]] std::uint64_t available_seconds() const;
  [[nodiscard]] std::vector<std::string> issued_proofs() const;

  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  [[nodiscard]] recorded_request request(std::size_t index) const;
  [[nodiscard]] std::vector<recorded_request> requests() const;
  // The route of a recorded request (as `script` matches it); none when it lies outside the base.
  [[nodiscard]] std::optional<std::string> route_of(const recorded_request& request) const;
  // The same under the usage endpoint (as `script_usage` matches it).
  [[nodiscard]] std::optional<std::string> usage_route_of(const recorded_request& request) const;

  // Every secret issued so far: poll secrets, manual codes, QR URIs, exchange tokens, access tokens
  // and refresh credentials.
  [[nodiscard]] std::vector<std::string> issued_secrets() const;
  // The devices signed in through the exchange, with their current credential.
  [[nodiscard]] std::vector<hosted_device> devices() const;
  // The challenges created so far, in order, with their state at the service.
  [[nodiscard]] std::vector<hosted_challenge> challenges() const;

  struct shared_state;

 private:
  std::shared_ptr<shared_state> m_state;
  local_server m_server;
};

}  // namespace quillora::testing
