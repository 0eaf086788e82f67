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
#include <boost/asio/io_context.hpp>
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
  // How long a write may take, from the call until its frame is out, time spent behind earlier
  // frames included. Past it the write fails with `timeout` and the connection is dropped: a peer
  // that stops reading cannot hold the connection and its writers.
  std::chrono::milliseconds write_timeout{10000};
  // How long `write_close` may take, from the call until the peer's Close frame has come, time
  // spent behind earlier frames included.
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
// is not supported and a caller's Sec-WebSocket-Extensions is refused). The key is fresh for
// every handshake and every frame has its own mask, both from OpenSSL's random generator. An
// answer other than 101 is a refusal as soon as its head has arrived: its body is never read, so
// a huge, endless or missing body neither delays the refusal nor loses its status.
//
// Reading: an internal reader on the connection's strand reads ahead by at most one message and
// queues events in arrival order; `read` hands them out. Ping and Pong frames are seen as events
// at once, also while a long message is still arriving (at most 64 of them wait unread; more are
// dropped from the queue, never from the wire). Beast itself answers every Ping with a
// Pong of the same payload and every Close with a Close; a `write_pong` therefore adds a second
// Pong, which RFC 6455 allows.
//
// Writing: frames are queued and an internal writer sends them one after another, in the order
// the writes were called. Every write has a deadline counted from its call, time in the queue
// included: `write_timeout` for a data or control frame, `close_timeout` for the whole closing
// handshake. A write still unfinished at its deadline fails with `timeout` and drops the
// connection, since a peer that does not take our frames would otherwise hold it, and every task
// that writes to it, for ever.
//
// How the stream can end, as `read` reports it:
//  - the peer's Close frame: a `close` event, then `end_of_stream` with clean = true;
//  - the TCP stream ends without a Close frame (EOF, or a TLS stream cut without close_notify):
//    `end_of_stream` with clean = false and a `connection_lost` error;
//  - `abort` or the last reference dropped: `end_of_stream` with clean = false and `closed`;
//  - anything else (reset, protocol error, message too large, idle timeout, a write or the
//    closing handshake past its deadline, a failure inside the client such as running out of
//    memory): an `error` event, then `end_of_stream` with clean = false.
//
// Threads: `read` may run in one task while the write functions run in another, on any executor
// and any thread: every socket operation is carried out on the connection's own strand, by the
// internal reader and writer; callers only wait for them, each within its deadline. Only one
// `read` may wait at a time.
//
// Lifetime: shared by its users. When the last reference goes, the TCP connection is dropped
// without a Close frame; `abort` does the same at once. The internal reader and writer end soon
// after, and with them the connection's state.
class websocket_connection {
 public:
  // A strand over the io_context's own executor: it fits in any_io_executor's small buffer, so
  // copying or requiring properties of the executors built on it never allocates (Asio does some
  // of that where it may not throw).
  using asio_strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // `executor` belongs to an io_context. Refuses before connecting: a URL that breaks the scheme
  // rule (`invalid_url`, `insecure_scheme`) and headers with control bytes or the client's own
  // names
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
  // `timeout` (past `write_timeout`; the connection is dropped), `cancelled` (a frame still in
  // the queue is withdrawn; one already going out drops the connection, as it may be half sent).
  boost::asio::awaitable<boost::system::result<void, net_error>> write_text(std::string text);
  boost::asio::awaitable<boost::system::result<void, net_error>> write_binary(
      std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<boost::system::result<void, net_error>> write_ping(std::string payload);
  boost::asio::awaitable<boost::system::result<void, net_error>> write_pong(std::string payload);

  // Sends a Close frame with an empty body (no status code, no reason), or with the given
  // code and reason, and completes the closing handshake: from the call until the peer's Close
  // has come at most `close_timeout` passes, also when the Close waits behind a write the peer
  // does not take (then `timeout`, and the connection is dropped). Frames that the peer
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
