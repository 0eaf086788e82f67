#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include "backend/net/http_header.hpp"
#include "backend/net/net_error.hpp"
#include "backend/net/tls.hpp"

namespace quillora::net {

struct websocket_options {
  // Name resolution, TCP, TLS and the upgrade exchange together.
  std::chrono::milliseconds connect_timeout{10000};
  // When set, a read that sees no byte from the peer for this long ends the connection with a
  // `timeout` error (a stalled peer). Unset: a silent peer is waited for without limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // How long `write_close` waits for the peer's Close frame after sending its own.
  std::chrono::milliseconds close_timeout{3000};
  // A message (all its frames together) larger than this ends the connection with
  // `message_too_large`; Beast tells the peer with close code 1009.
  std::size_t max_message_size = 1024 * 1024;
  tls_options tls;
};

enum class websocket_event_kind {
  text,           // a complete Text message; payload holds it (possibly empty)
  binary,         // a complete Binary message
  ping,           // a Ping frame; payload holds its application data
  pong,           // a Pong frame; payload holds its application data
  close,          // the peer's Close frame; close_code and payload (the reason) as it sent them
  end_of_stream,  // no more events: see `clean`
  error,          // reading failed; `error` tells why. end_of_stream follows.
};

struct websocket_event {
  websocket_event_kind kind = websocket_event_kind::end_of_stream;
  std::string payload;
  // close: the status code, absent when the Close frame had an empty body.
  std::optional<std::uint16_t> close_code;
  // end_of_stream: true when the closing handshake took place (a Close frame came from the
  // peer). False when the stream ended without one; `error` then says how (kind
  // `connection_lost` for a plain end of the TCP stream, or the error reported before).
  bool clean = false;
  std::optional<net_error> error;
};

// One WebSocket client connection (RFC 6455; wss, or ws for a local host only).
//
// Handshake: a GET with Host, Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version,
// then the caller's headers exactly as given and in order; nothing else (no User-Agent; no
// sub-protocol unless the caller adds Sec-WebSocket-Protocol; no extension: permessage-deflate
// is not supported and a caller's Sec-WebSocket-Extensions is refused).
//
// Reading: an internal reader on the connection's strand reads ahead by at most one message and
// queues events in arrival order; `read` hands them out. Ping and Pong frames are seen as events
// at once, also while a long message is still arriving (at most 64 of them wait unread; more are
// dropped from the queue, never from the wire). Beast itself answers every Ping with a
// Pong of the same payload and every Close with a Close; a `write_pong` therefore adds a second
// Pong, which RFC 6455 allows.
//
// How the stream can end, as `read` reports it:
//  - the peer's Close frame: a `close` event, then `end_of_stream` with clean = true;
//  - the TCP stream ends without a Close frame (EOF, or a TLS stream cut without close_notify):
//    `end_of_stream` with clean = false and a `connection_lost` error;
//  - anything else (reset, protocol error, message too large, idle timeout): an `error` event,
//    then `end_of_stream` with clean = false.
//
// Threads: `read` may run in one task while the write functions run in another, on any executor
// and any thread: every socket operation is carried out on the connection's own strand. Writes
// from several tasks are queued and go out one after another. Only one `read` may wait at a time.
//
// Lifetime: shared by its users. When the last reference goes, the TCP connection is dropped
// without a Close frame; `abort` does the same at once.
class websocket_connection {
 public:
  using asio_strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Refuses before connecting: a URL that breaks the scheme rule (`invalid_url`,
  // `insecure_scheme`) and headers with control bytes or the client's own names
  // (`invalid_header`). Then: `resolve_failed`, `connect_failed`, `tls_failed`, `timeout`,
  // `handshake_refused` (with `http_status`; message "WebSocket handshake refused: HTTP 401
  // Unauthorized"), `handshake_failed`, `cancelled`. No header value ever appears in a message.
  static boost::asio::awaitable<
      boost::system::result<std::shared_ptr<websocket_connection>, net_error>>
  connect(boost::asio::any_io_executor executor, boost::urls::url url,
          std::vector<http_header> headers, websocket_options options = {});

  ~websocket_connection();
  websocket_connection(const websocket_connection&) = delete;
  websocket_connection& operator=(const websocket_connection&) = delete;

  // The next event. After `end_of_stream` every further call yields `end_of_stream` again.
  // A second `read` while one waits yields an `error` event of kind `busy` (and leaves the
  // connection as it is); a cancelled `read` yields an `error` event of kind `cancelled`.
  boost::asio::awaitable<websocket_event> read();

  // Each sends one frame: a message is never fragmented. Failures: `send_failed` (also for a
  // Ping or Pong payload over 125 bytes, and for a close code or reason that RFC 6455 does not
  // allow), `closed` (the connection has ended, or a Close frame has been sent or received),
  // `cancelled`.
  boost::asio::awaitable<boost::system::result<void, net_error>> write_text(std::string text);
  boost::asio::awaitable<boost::system::result<void, net_error>> write_binary(
      std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<boost::system::result<void, net_error>> write_ping(std::string payload);
  boost::asio::awaitable<boost::system::result<void, net_error>> write_pong(std::string payload);

  // Sends a Close frame with an empty body (no status code, no reason), or with the given
  // code and reason, and completes the closing handshake: it waits for the peer's Close at
  // most `close_timeout` (then `timeout`, and the connection is dropped). Frames that the peer
  // sends in between are discarded; `read` then yields the peer's `close` event and a clean
  // `end_of_stream`. Only one Close is ever sent; a second call fails with `closed`.
  boost::asio::awaitable<boost::system::result<void, net_error>> write_close();
  boost::asio::awaitable<boost::system::result<void, net_error>> write_close(std::uint16_t code,
                                                                             std::string reason);

  // Drops the TCP connection now, without a Close frame. Pending operations end with errors.
  void abort() noexcept;

  class impl;

 private:
  explicit websocket_connection(std::shared_ptr<impl> state);
  std::shared_ptr<impl> m_impl;
};

}  // namespace quillora::net
