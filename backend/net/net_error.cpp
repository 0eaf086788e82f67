/*
 * Builds the network layer's error values and turns them and their kinds into text.
 */
#include "backend/net/net_error.hpp"

#include <utility>

namespace quillora::net {

// The views point at string literals, so they never dangle. There is no default case, which lets
// compilers warn when a new kind is not handled; "unknown" is left for values outside the
// enumeration.
std::string_view to_string(net_error_kind kind) noexcept {
  switch (kind) {
    case net_error_kind::invalid_url:
      return "invalid_url";
    case net_error_kind::insecure_scheme:
      return "insecure_scheme";
    case net_error_kind::invalid_header:
      return "invalid_header";
    case net_error_kind::resolve_failed:
      return "resolve_failed";
    case net_error_kind::connect_failed:
      return "connect_failed";
    case net_error_kind::tls_failed:
      return "tls_failed";
    case net_error_kind::timeout:
      return "timeout";
    case net_error_kind::send_failed:
      return "send_failed";
    case net_error_kind::receive_failed:
      return "receive_failed";
    case net_error_kind::handshake_refused:
      return "handshake_refused";
    case net_error_kind::handshake_failed:
      return "handshake_failed";
    case net_error_kind::body_too_large:
      return "body_too_large";
    case net_error_kind::message_too_large:
      return "message_too_large";
    case net_error_kind::connection_lost:
      return "connection_lost";
    case net_error_kind::closed:
      return "closed";
    case net_error_kind::cancelled:
      return "cancelled";
    case net_error_kind::busy:
      return "busy";
  }
  return "unknown";
}

// Leaves `http_status` empty; code that has a status must set it on the returned value.
net_error make_net_error(net_error_kind kind, std::string message,
                         boost::system::error_code cause) {
  net_error error;
  error.kind = kind;
  error.message = std::move(message);
  error.cause = cause;
  return error;
}

// Prints neither `cause` nor `http_status`. Lower-level detail shows up only when the caller puts
// it into the message, as `io_failure` does with `ec.message()`.
std::ostream& operator<<(std::ostream& out, const net_error& error) {
  return out << to_string(error.kind) << ": " << error.message;
}

}  // namespace quillora::net
