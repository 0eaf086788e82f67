#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace quillora::net {

// What went wrong, in the terms callers branch on. The phase is usually known from the call that
// failed (an `http_client::send` failure means no answer arrived at all; a body read failure
// means the head had arrived); the kind tells the cause.
enum class net_error_kind {
  invalid_url,        // not an absolute http(s)/ws(s) URL with a host; nothing was sent
  insecure_scheme,    // plain http/ws to a host that is not local; refused before connecting
  invalid_header,     // a header name or value that HTTP does not allow; refused before sending
  resolve_failed,     // the host name did not resolve
  connect_failed,     // no TCP connection to any address of the host
  tls_failed,         // TLS handshake failed, certificate refusals included
  timeout,            // a deadline passed: connect, overall, idle or close
  send_failed,        // writing the request or a frame failed
  receive_failed,     // reading the response head, the body or a frame failed
  handshake_refused,  // the WebSocket upgrade was answered with a status other than 101
  handshake_failed,   // the upgrade answer was malformed (101 without a valid accept key, ...)
  body_too_large,     // the response body (declared or received) exceeds the caller's limit
  message_too_large,  // a WebSocket message exceeds the connection's maximum
  connection_lost,    // the peer ended the stream without the closing handshake
  closed,             // the connection is already closed, or the one request was already made
  cancelled,          // the caller cancelled the operation
  busy,               // a second read while one is pending, or a request while one runs
};

[[nodiscard]] std::string_view to_string(net_error_kind kind) noexcept;

// An error value of the network layer. `message` is this layer's own wording: it names the host
// and the step, never a URL query, a header value or a body, so it can be shown after the usual
// redaction. `cause` is the lower error (Asio, Beast, OpenSSL) when there is one.
struct net_error {
  net_error_kind kind = net_error_kind::receive_failed;
  std::string message;
  boost::system::error_code cause;
  // The HTTP status of a refused WebSocket upgrade (`handshake_refused`).
  std::optional<unsigned> http_status;
};

net_error make_net_error(net_error_kind kind, std::string message,
                         boost::system::error_code cause = {});

// Prints the kind and the message (both safe to show).
std::ostream& operator<<(std::ostream& out, const net_error& error);

}  // namespace quillora::net
