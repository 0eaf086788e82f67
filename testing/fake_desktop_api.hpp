#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/desktop_api_machine.hpp"
#include "testing/fake_relay.hpp"
#include "testing/local_server.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::testing {

// The relay server's desktop API on 127.0.0.1, over http or TLS, for tests of desktop pairing.
// Every request is recorded as received and its signature verified (desktop_api_machine.hpp:
// header order, time stamp, a nonce never seen before, the signed text rebuilt from the request,
// the key its installation registered); a refused signature is listed in `signature_failures`.
// Requests under "/api/v1/desktop/" are then answered, in this order, by:
// 1. a scripted answer of the route, when one is left: `script` queues answers per method and
//    route, each used once, with any framing and fault of `relay_response` (status, envelope,
//    chunked or close-delimited, lying length, delay, stall after N bytes, drop);
// 2. otherwise the machine. A scripted request does not reach the machine.
// A request that matches a hold (`hold`) waits, before either, until the test releases it.
// `stop` closes the port, so that a later connection is refused.
//
// Threads: one server thread of its own; every member function is thread-safe, and waits are
// bounded (false on timeout).
struct fake_desktop_api_options {
  // Serve https with this identity (for instance `get_test_certificates().localhost`).
  std::optional<pem_identity> tls_identity;
  desktop_api_settings settings;
};

class fake_desktop_api {
 public:
  explicit fake_desktop_api(fake_desktop_api_options options = {});
  ~fake_desktop_api();
  fake_desktop_api(const fake_desktop_api&) = delete;
  fake_desktop_api& operator=(const fake_desktop_api&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // The relay server's origin: "http://127.0.0.1:<port>", or "https://localhost:<port>".
  [[nodiscard]] std::string origin() const;

  // Queues `answer` for the next request whose method is `method` ("" for any) and whose route
  // (the path under "/api/v1/desktop/") matches `route`, segment by segment, where "*" matches
  // any one segment ("pairings/*").
  void script(std::string method, std::string route, relay_response answer);

  // Holds the next request that matches as `script` matches, before it is answered, until
  // `release_held`. One hold at a time.
  void hold(std::string method, std::string route);
  // Waits until the held request has arrived.
  [[nodiscard]] bool wait_held(std::chrono::milliseconds timeout) const;
  // Lets the held request go on to its answer (chosen now).
  void release_held();

  // Stops serving: the port is closed and every connection is dropped.
  void stop();

  void set_settings(desktop_api_settings settings);
  // A session for `public_key` made without a pairing (desktop_api_machine::issue_session).
  desktop_api_session issue_session(std::string_view public_key);

  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  [[nodiscard]] recorded_request request(std::size_t index) const;
  [[nodiscard]] std::vector<recorded_request> requests() const;
  // "METHOD route" of each request so far (route as `script` sees it, or the target when outside
  // the desktop API), for compact expectations.
  [[nodiscard]] std::vector<std::string> request_lines() const;

  [[nodiscard]] std::vector<std::string> signature_failures() const;
  [[nodiscard]] std::vector<desktop_api_installation> installations() const;
  [[nodiscard]] std::vector<desktop_api_pairing> pairings() const;
  [[nodiscard]] std::vector<desktop_api_session> sessions() const;
  [[nodiscard]] std::vector<std::string> issued_secrets() const;

  struct shared_state;

 private:
  std::shared_ptr<shared_state> m_state;
  local_server m_server;
};

}  // namespace quillora::testing
