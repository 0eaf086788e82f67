#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/local_server.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::testing {

// A scripted HTTP(S) server for tests of HTTP clients (the relay's temporary-key endpoint, the
// hosted functions). Each request is recorded and answered as the test scripts it.

// How one request is answered.
struct relay_response {
  enum class framing {
    content_length,   // Content-Length (the body's size, or `declared_length`)
    chunked,          // Transfer-Encoding: chunked
    close_delimited,  // no length; the body ends when the connection closes
  };

  unsigned status = 200;
  // Sent in order after the status line; the framing header is added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  framing body_framing = framing::content_length;
  // Announce this Content-Length instead of the body's size (a lying server).
  std::optional<std::uint64_t> declared_length;
  // Wait this long after reading the request before sending anything.
  std::chrono::milliseconds delay_before_head{0};
  // Send the head and this many body bytes, then stall for `stall_duration` and close.
  std::optional<std::size_t> stall_after_body_bytes;
  std::chrono::milliseconds stall_duration = std::chrono::hours(1);
  // Close the connection after reading the request, without any answer.
  bool drop_without_answer = false;
};

struct recorded_request {
  std::string method;
  std::string target;
  // As received, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The server name (SNI) that the client sent in its TLS handshake; absent under plain http or
  // when the client sent none.
  std::optional<std::string> server_name;

  // The first value of a header, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

struct fake_relay_options {
  // Serve https with this identity (for instance `get_test_certificates().localhost`).
  std::optional<pem_identity> tls_identity;
};

class fake_relay {
 public:
  explicit fake_relay(fake_relay_options options = {});
  // https with this identity.
  explicit fake_relay(const pem_identity& tls_identity);
  ~fake_relay();
  fake_relay(const fake_relay&) = delete;
  fake_relay& operator=(const fake_relay&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port><path>", or "https://localhost:<port><path>" under TLS.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  // Answers are used in order, one per request; a request for which none is left gets 404
  // "no scripted answer".
  void add_response(relay_response response);

  // Thread-safe; waits are bounded and return false on timeout.
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  [[nodiscard]] recorded_request request(std::size_t index) const;

  struct shared_state;

 private:
  // Serves this fake's answers on the origin's own port.
  friend class fake_relay_origin;

  std::shared_ptr<shared_state> m_state;
  local_server m_server;
};

}  // namespace quillora::testing
