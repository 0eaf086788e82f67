#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/net/websocket_connection.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/stt/soniox_transport.hpp"

// The two tasks of one provider connection. `SonioxConnector::connect` starts them detached; they
// are reached only through the channels, the link and the owner token, and each ends by itself.
// Both share the one socket: the reader only reads, the writer only writes.
//
// Lifetime: neither task holds the transport. The writer holds the owner token's receiving side,
// whose sender lives in the transport, and the reader's life token: when the transport goes, or
// the reader ends, the writer closes the connection (see stt_writer_task), and the reader ends
// with the stream that this ends. Once both have ended, the event channel ends, so the consumer
// sees the end of the stream even when the reader's end marker was lost.
//
// Exceptions: both catch at their root. An exception (in practice only a failed allocation) ends
// a task as its own I/O failure would, with an "stt_read_failed" or "stt_write_failed" Error
// whose message says so; the writer then closes the connection. A failure while reporting drops
// the report; nothing escapes the task.
//
// Frames destroyed: with this Asio, an allocation that fails while an awaited operation is being
// started escapes to the io thread's root (which must catch it and run on), and the task's frames
// are destroyed without being resumed. Each task then still clears `connected`, offers its Error
// when the event channel has room, and lets go of its channel ends and tokens; the writer also
// drops the connection (nobody is left to write a Close), which ends the reader's read. So the
// consumer still sees the end of the stream and the connection still goes.
namespace quillora::stt {

// Reads frames in arrival order: a result becomes a Result event; a provider error report or an
// unreadable message an Error event, and the reader ends; an empty Text frame or a Close frame
// Ended, and the reader ends; a Ping a queued Pong command; a read failure (the stall deadline
// and a message over the size limit included) an "stt_read_failed" Error, and the reader ends.
// The end of the stream ends it without an event; so does an event or a Pong that can no longer
// be delivered (the transport, or the writer, is gone). Every wait for room in a channel is
// unbounded; it ends when the other side goes.
//
// On ending it clears `connected`, then puts its end marker on the event channel, so the
// consumer learns of the end at once; `alive` goes with its frame, which ends the writer and so
// the event channel, also when no marker could be queued.
boost::asio::awaitable<void> stt_reader_task(std::shared_ptr<net::websocket_connection> socket,
                                             EventChannel::sender events,
                                             CommandChannel::sender commands,
                                             std::shared_ptr<ConnectionLink> link,
                                             std::shared_ptr<runtime::clock> clock,
                                             ReaderWatch::sender alive);

// Writes one frame per command, in queue order, each sent before the next command is taken. While
// `connected` holds it also writes {"type":"keepalive"} whenever it has written neither audio
// nor a keepalive for `k_keepalive_after` (Finalize, Pong and Ping frames do not count), and a
// Ping whenever nothing has been received for `k_liveness_ping_after` (both on `clock`).
//
// It ends:
//  - after a Close command's frame, also when the provider does not answer it within the close
//    limit (the net layer then drops the connection; no error);
//  - on a failed write: an "stt_write_failed" Error event, then the close below (unless the
//    connection had ended already), so that the reader does not wait on a broken connection;
//  - when the owner token closes (the transport is gone; so is every command sender then), or
//    when the reader has ended (`reader` closes: the stream is over): the commands still queued
//    are dropped and it closes the connection itself, a Close frame bounded by the close limit
//    (dropped at once when even that cannot be sent), without any event: nobody is left to read
//    one, or the reader's end marker was the stream's last word;
//  - on an exception: an "stt_write_failed" Error event, then the same close.
// On ending it clears `connected` and closes the command channel, dropping the commands still
// queued, before it reports or closes anything.
//
// Waking: the writer waits on its command channel alone, so that a command reaches it with one
// hand-off. The clock and the owner's and the reader's lives are watched by three small tasks of
// its own (each waiting on one thing, on a strand made when the writer starts), which wake that
// wait without a command; the writer stops them when it ends. A keepalive counts from when its
// audio or keepalive frame was handed to the net layer.
//
// Frames destroyed (see the top of this file) include those of a watching task: the writer is
// then woken and ends as on an exception.
boost::asio::awaitable<void> stt_writer_task(std::shared_ptr<net::websocket_connection> socket,
                                             CommandChannel::receiver commands,
                                             EventChannel::sender events,
                                             std::shared_ptr<ConnectionLink> link,
                                             std::shared_ptr<runtime::clock> clock,
                                             OwnerWatch::receiver owner,
                                             ReaderWatch::receiver reader);

}  // namespace quillora::stt
