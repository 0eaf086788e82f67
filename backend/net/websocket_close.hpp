#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "backend/net/websocket_connection.hpp"
#include "backend/net/websocket_impl.hpp"
#include "backend/runtime/notify.hpp"

// Internal to the network layer: the closing handshake of one WebSocket connection.
namespace quillora::net::detail {

enum class close_phase {
  none,      // no Close frame either way
  received,  // the peer's Close came first; Beast answered it
  sent,      // ours went out; the peer's answer is awaited
  answered,  // ours was answered: the closing handshake is complete
  failed,    // ours could not be sent, or its answer did not come
};

// Where the closing handshake stands, and the sending of our Close.
//
// Thread: the connection's strand only. The caller bounds the handshake: it drops the
// connection when its close limit passes, which ends `send` with an error.
class closing_handshake {
 public:
  [[nodiscard]] close_phase phase() const noexcept { return m_phase; }
  // True once a Close frame has been sent or received: nothing more may be written.
  [[nodiscard]] bool begun() const noexcept { return m_phase != close_phase::none; }
  // The error that ended a failed handshake.
  [[nodiscard]] boost::system::error_code error() const noexcept { return m_error; }

  // The reader met the peer's Close frame: the start of the handshake, or the answer to ours.
  void on_peer_close() noexcept {
    if (m_phase == close_phase::none) {
      m_phase = close_phase::received;
    } else if (m_phase == close_phase::sent) {
      m_phase = close_phase::answered;
    }
  }

  // Sends our Close on `ws` (an empty body, or the frame's code and reason) and waits for the
  // peer's. Frames that come in between are discarded by Beast.
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> send(Stream& ws,
                                                         const websocket_outgoing& frame) {
    namespace asio = boost::asio;
    boost::beast::websocket::close_reason reason;
    if (frame.close_code) {
      reason.code = *frame.close_code;
      reason.reason = frame.text;
    }
    m_phase = close_phase::sent;
    auto [ec] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    // When the reader meets the peer's Close first, Beast ends our close operation as aborted
    // although the handshake is complete.
    if (ec == asio::error::operation_aborted && m_phase == close_phase::answered) {
      ec = {};
    }
    settle(ec);
    co_return ec;
  }

  // Ends a handshake whose Close could not be sent at all.
  void settle(boost::system::error_code ec) noexcept {
    m_error = ec;
    m_phase = ec ? close_phase::failed : close_phase::answered;
    m_settled.notify_waiters();
  }

  // Returns once our Close is no longer waiting for its answer.
  boost::asio::awaitable<void> settled() {
    for (;;) {
      auto turn = m_settled.register_wait();
      if (m_phase != close_phase::sent) {
        co_return;
      }
      co_await turn.wait();
    }
  }

  // The `close` event for the peer's Close frame with this reason.
  [[nodiscard]] static websocket_event peer_close_event(
      const boost::beast::websocket::close_reason& reason);

 private:
  close_phase m_phase = close_phase::none;
  boost::system::error_code m_error;
  runtime::notify m_settled;
};

}  // namespace quillora::net::detail
