#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "backend/net/websocket_connection.hpp"
#include "backend/net/websocket_impl.hpp"

// Internal to the network layer: the parts of the WebSocket connection that do not depend on
// the stream type.
namespace quillora::net::detail {

// Refuses what RFC 6455 does not allow to be sent: Ping/Pong data over 125 bytes, a close code
// that may not be sent (1004 to 1006, 1015, below 1000, 1016 to 2999, 5000 and up), a close
// reason without a code or over 123 bytes.
[[nodiscard]] boost::system::result<void, net_error> check_outgoing_frame(
    const websocket_outgoing& frame);

// The error of a failed upgrade (not for cancellation, which the caller tells first).
[[nodiscard]] net_error handshake_failure(boost::system::error_code ec, unsigned status,
                                          const std::string& host);

[[nodiscard]] websocket_event error_event(net_error error);

// Parks a coroutine until another one on the same strand calls cancel() on the timer.
boost::asio::awaitable<void> wait_on(boost::asio::steady_timer& timer);

}  // namespace quillora::net::detail
