/*
 * Checks and words what a WebSocket connection needs whatever its transport is. Outgoing frames
 * are tested against the protocol limits before they are queued, and a failed upgrade is turned
 * into a net_error whose kind tells a timeout, a refusal and a broken handshake apart. The answer
 * watch collects the response head across calls, so one instance serves one upgrade answer.
 */
#include "backend/net/websocket_support.hpp"

#include <string_view>

#include <boost/asio/ssl/error.hpp>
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
    // A control frame carries at most 125 bytes and the close code takes two of them, which leaves
    // 123 for the reason.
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
    // Beast gives "<unknown-status>" for a code it does not know, so the text then ends with the
    // number; 403 gives "HTTP 403 Forbidden".
    if (!reason.empty() && reason.front() != '<') {
      text += " ";
      text += std::string(reason);
    }
    net_error error = make_net_error(net_error_kind::handshake_refused, std::move(text), ec);
    error.http_status = status;
    return error;
  }
  // The peer's hang-up shows up differently by layer: from the HTTP parser, from the plain socket,
  // or as TLS cut off without its closing alert.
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

upgrade_answer_watch::verdict upgrade_answer_watch::take(const char* data, std::size_t size) {
  constexpr std::size_t k_max_head = 16 * 1024;
  constexpr std::string_view k_end = "\r\n\r\n";
  const std::size_t before = m_head.size();
  // The stored head never exceeds the cap, so this subtraction cannot wrap; bytes beyond the cap
  // are dropped.
  m_head.append(data, size < k_max_head - before ? size : k_max_head - before);
  // Steps back three bytes to find an end mark split between pieces: with 100 bytes held, the
  // search starts at 97.
  const std::size_t from = before < k_end.size() ? 0 : before - (k_end.size() - 1);
  if (m_head.find(k_end, from) == std::string::npos) {
    return m_head.size() < k_max_head ? verdict::more : verdict::done;
  }
  // "HTTP/1.1 403 Forbidden": the version, one space, three digits.
  const std::string_view line(m_head);
  // The length test comes first because it makes indexes 8 to 11 valid below. Index 7, the minor
  // version, may be anything.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
    return verdict::done;
  }
  unsigned status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return verdict::done;
    }
    status = status * 10 + static_cast<unsigned>(line[i] - '0');
  }
  m_status = status;
  return status == 101 ? verdict::done : verdict::refused;
}

}  // namespace quillora::net::detail
