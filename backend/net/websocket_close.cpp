/*
 * Translates the close reason Beast gives for the peer's Close frame into an event.
 */
#include "backend/net/websocket_close.hpp"

#include <string>

namespace quillora::net::detail {

websocket_event closing_handshake::peer_close_event(
    const boost::beast::websocket::close_reason& reason) {
  websocket_event event;
  event.kind = websocket_event_kind::close;
  // Code 1000 is stored as 1000; none leaves close_code unset.
  if (reason.code != boost::beast::websocket::close_code::none) {
    event.close_code = static_cast<std::uint16_t>(reason.code);
  }
  event.payload = std::string(reason.reason.data(), reason.reason.size());
  return event;
}

}  // namespace quillora::net::detail
