#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/net/websocket_connection.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/stt/soniox_transport.hpp"

// The two tasks of one provider connection. `SonioxConnector::connect` starts them detached; they
// are reached only through the channels and the link, and each ends by itself. Both share the
// one socket: the reader only reads, the writer only writes.
namespace quillora::stt {

// Reads frames in arrival order: a result becomes a Result event; a provider error report or an
// unreadable message an Error event, and the reader ends; an empty Text frame or a Close frame
// Ended, and the reader ends; a Ping a queued Pong command; a read failure (the stall deadline
// and a message over the size limit included) an "stt_read_failed" Error, and the reader ends.
// The end of the stream ends it without an event. Every wait for room in a channel is unbounded.
//
// On ending it clears `connected`, then puts its end marker on the event channel, so the
// consumer learns of the end at once even while the writer still waits for commands.
boost::asio::awaitable<void> stt_reader_task(std::shared_ptr<net::websocket_connection> socket,
                                             EventChannel::sender events,
                                             CommandChannel::sender commands,
                                             std::shared_ptr<ConnectionLink> link,
                                             std::shared_ptr<runtime::clock> clock);

// Writes one frame per command, in queue order, each sent before the next command is taken. While
// `connected` holds it also writes {"type":"keepalive"} whenever no frame has gone out for
// `k_keepalive_after`, and a Ping whenever nothing has been received for `k_liveness_ping_after`
// (both on `clock`). After a Close frame it ends, also when the provider does not answer it in
// time; a failed write becomes an "stt_write_failed" Error event and ends it; so does the end of
// every command sender. On ending it clears `connected` and closes the command channel, dropping
// the commands still queued.
boost::asio::awaitable<void> stt_writer_task(std::shared_ptr<net::websocket_connection> socket,
                                             CommandChannel::receiver commands,
                                             EventChannel::sender events,
                                             std::shared_ptr<ConnectionLink> link,
                                             std::shared_ptr<runtime::clock> clock);

}  // namespace quillora::stt
