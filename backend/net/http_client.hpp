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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include "backend/net/http_header.hpp"
#include "backend/net/net_error.hpp"
#include "backend/net/resolver.hpp"
#include "backend/net/tls.hpp"

namespace quillora::net {

struct http_request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  boost::urls::url url;
  // Sent in this order, after Host. Host, Content-Length and Transfer-Encoding are the
  // client's own and refused here.
  std::vector<http_header> headers;
  // Sent with a Content-Length; a GET or HEAD with an empty body carries no Content-Length.
  std::string body;
};

struct http_client_options {
  // Name resolution, TCP and TLS together. Never later than the overall deadline.
  std::chrono::milliseconds connect_timeout{5000};
  // Until the end of the body has been read. Both deadlines start when `send` begins to connect,
  // after the TLS trust store has been loaded (local work, not bounded by them).
  std::chrono::milliseconds total_timeout{15000};
  // Limit on the status line and headers of the answer.
  std::size_t max_header_bytes = 16 * 1024;
  tls_options tls;
  // Empty: the system resolver. Tests put in a slow or scripted lookup (resolver.hpp).
  resolve_step resolve;
};

struct http_response_head {
  unsigned status = 0;
  std::string reason;
  // As received, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared Content-Length, when the answer has one.
  std::optional<std::uint64_t> content_length;

  // The first value of a header, its name compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct http_response {
  http_response_head head;
  std::string body;
};

// One HTTPS request (http for a local host only) and its answer, on a connection of its own.
// Redirects are never followed: a 3xx answer is returned like any other status. TLS uses
// OpenSSL's default trust store, peer and host-name verification and SNI (see tls.hpp).
//
// Use: `send` once; then either `read_body_chunk` until it yields no chunk, or `read_body` once.
// The calls are made one after another (each awaited before the next); the object may be used
// from any executor and any thread, since every socket operation runs on the client's own strand.
//
// Closing: `close` may be called at any time from any thread, also while an operation is
// pending, and ends the exchange in whichever phase it is:
//  - waiting for the resolver: the wait ends at once and the lookup's late answer is dropped, so
//    no connection is made;
//  - connecting, in the TLS handshake, sending the request, waiting for the head, or reading the
//    body: the socket is closed, which ends the pending operation at once.
// The pending operation then fails with `closed` (or `cancelled`, when its caller cancelled it
// too), even if the step it was in went through just before the close; no later step starts.
// Every later call fails with `closed`. A close after the body has been read changes nothing.
// Destroying the client closes it.
//
// Nothing in this class writes a header value, a body or a URL query anywhere: its error texts
// name the host and the step only.
class http_client {
 public:
  explicit http_client(boost::asio::any_io_executor executor, http_client_options options = {});
  ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  // Checks the request (URL and scheme rule, headers) before connecting, then connects, sends
  // the request and reads the answer's status line and headers. Any failure here means that no
  // answer arrived: `invalid_url`, `insecure_scheme`, `invalid_header`, `resolve_failed`,
  // `connect_failed`, `tls_failed`, `timeout` (connect or overall deadline), `send_failed`,
  // `receive_failed`, `cancelled`; `closed` when the client has already been used or is closed.
  boost::asio::awaitable<boost::system::result<http_response_head, net_error>> send(
      http_request request);

  // The next piece of the body (at most 16 KiB, never empty), or no value once the body has
  // ended. Failures: `timeout` (the overall deadline), `receive_failed` (including a connection
  // that ends before the declared end of the body), `cancelled`, `closed`.
  boost::asio::awaitable<boost::system::result<std::optional<std::string>, net_error>>
  read_body_chunk();

  // The whole body, read piece by piece. A declared Content-Length above `limit` fails at once
  // with `body_too_large`, without reading; otherwise reading stops with `body_too_large` as
  // soon as the next piece would take the body past `limit`. A body of exactly `limit` bytes
  // is accepted. Other failures as for `read_body_chunk`.
  boost::asio::awaitable<boost::system::result<std::string, net_error>> read_body(
      std::size_t limit);

  // Ends the exchange at once, in any phase (see above). Thread-safe; never blocks.
  void close() noexcept;

 private:
  struct state;
  std::shared_ptr<state> m_state;
};

// `send` and `read_body(body_limit)` on a client of its own.
boost::asio::awaitable<boost::system::result<http_response, net_error>> http_fetch(
    boost::asio::any_io_executor executor, http_request request, http_client_options options,
    std::size_t body_limit);

}  // namespace quillora::net
