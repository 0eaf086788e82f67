#include "backend/net/websocket_support.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quillora::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

bool is_sendable_close_code(std::uint16_t code) noexcept {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

boost::system::result<void, net_error> check_outgoing_frame(const websocket_outgoing& frame) {
  using kind = websocket_outgoing::kind;
  if ((frame.what == kind::ping || frame.what == kind::pong) && frame.text.size() > 125) {
    return make_net_error(net_error_kind::send_failed,
                          "A Ping or Pong payload may hold at most 125 bytes");
  }
  if (frame.what == kind::close) {
    if (frame.close_code && !is_sendable_close_code(*frame.close_code)) {
      return make_net_error(net_error_kind::send_failed,
                            "Close code " + std::to_string(*frame.close_code) + " may not be sent");
    }
    if (frame.text.size() > 123 || (!frame.close_code && !frame.text.empty())) {
      return make_net_error(net_error_kind::send_failed,
                            "A close reason needs a code and may hold at most 123 bytes");
    }
  }
  return {};
}

net_error handshake_failure(error_code ec, unsigned status, const std::string& host) {
  if (ec == beast::error::timeout) {
    return make_net_error(net_error_kind::timeout,
                          "The WebSocket handshake with " + host + " timed out", ec);
  }
  if (ec == beast::websocket::error::upgrade_declined) {
    // The standard reason phrase, not the server's own text.
    std::string text = "WebSocket handshake refused: HTTP " + std::to_string(status);
    beast::string_view reason =
        beast::http::obsolete_reason(static_cast<beast::http::status>(status));
    if (!reason.empty() && reason.front() != '<') {
      text += " ";
      text += std::string(reason);
    }
    net_error error = make_net_error(net_error_kind::handshake_refused, std::move(text), ec);
    error.http_status = status;
    return error;
  }
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return make_net_error(net_error_kind::handshake_failed,
                          host + " closed the connection during the WebSocket handshake", ec);
  }
  return make_net_error(net_error_kind::handshake_failed,
                        "The WebSocket handshake with " + host + " failed: " + ec.message(), ec);
}

websocket_event error_event(net_error error) {
  websocket_event event;
  event.kind = websocket_event_kind::error;
  event.error = std::move(error);
  return event;
}

asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  timer.expires_at(std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quillora::net::detail
