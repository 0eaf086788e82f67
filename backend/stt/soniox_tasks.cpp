#include "backend/stt/soniox_tasks.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/stt/soniox_config.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

namespace {

using boost::asio::awaitable;
using steady_time = runtime::clock::steady_time;

void touch(ConnectionLink& link, steady_time now) noexcept {
  link.last_received.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

steady_time last_received(const ConnectionLink& link) noexcept {
  return steady_time(steady_time::duration(link.last_received.load(std::memory_order_relaxed)));
}

// Waits for room; an event that can no longer be delivered is dropped. Returns whether it was
// delivered.
awaitable<bool> deliver(EventChannel::sender& events, SttTransportEvent event) {
  std::optional<SttTransportEvent> slot(std::move(event));
  const auto sent = co_await events.send(std::move(slot));
  co_return bool(sent);
}

awaitable<bool> deliver_error(EventChannel::sender& events, error::AppError error) {
  SttTransportEvent event{SttTransportEvent::Error{std::move(error)}};
  co_return co_await deliver(events, std::move(event));
}

// What one event of the socket means for the reader.
struct reader_step {
  bool go_on = true;
  // The reader's last item, delivered after `connected` has been cleared, so that whoever takes
  // it already finds the connection refusing commands.
  std::optional<SttTransportEvent> last;
};

reader_step stop_with(SttTransportEvent event) {
  return reader_step{false, std::move(event)};
}

awaitable<reader_step> handle(net::websocket_event& frame, EventChannel::sender& events,
                              CommandChannel::sender& commands) {
  using kind = net::websocket_event_kind;
  switch (frame.kind) {
    case kind::text: {
      if (frame.payload.empty())
        co_return stop_with(SttTransportEvent{SttTransportEvent::Ended{}});
      auto parsed = parse_soniox_message(frame.payload);
      if (!parsed)
        co_return stop_with(SttTransportEvent{SttTransportEvent::Error{parsed.error()}});
      SttTransportEvent event{SttTransportEvent::Result{std::move(*parsed)}};
      const bool delivered = co_await deliver(events, std::move(event));
      co_return reader_step{delivered, std::nullopt};
    }
    case kind::ping: {
      SttCommand pong{SttCommand::Pong{std::move(frame.payload)}};
      const auto queued = co_await commands.send(std::move(pong));
      co_return reader_step{bool(queued), std::nullopt};
    }
    case kind::close:
      co_return stop_with(SttTransportEvent{SttTransportEvent::Ended{}});
    case kind::error: {
      std::string text =
          frame.error ? frame.error->message : std::string("The provider connection failed");
      co_return stop_with(
          SttTransportEvent{SttTransportEvent::Error{stt_read_failed(std::move(text))}});
    }
    case kind::end_of_stream:
      co_return reader_step{false, std::nullopt};
    case kind::binary:
    case kind::pong:
      break;
  }
  co_return reader_step{};
}

// A task's coroutine frame can go without the task reaching its end: when an allocation fails
// while an awaited operation is being started, the run-time lets the exception escape to the io
// thread's root and destroys the task's frames without resuming them. What a task must still do
// then, its guard does on destruction: only steps that never wait.
struct reader_exit_guard {
  ConnectionLink& link;
  EventChannel::sender& events;
  bool finished = false;

  ~reader_exit_guard() {
    if (finished)
      return;
    link.connected.exchange(false);
    try {
      // Only when there is room. The end reaches the consumer all the same: `alive` goes with
      // the frame after this, which ends the writer and with it the event channel.
      SttTransportEvent failed{SttTransportEvent::Error{
          stt_read_failed("Reading the provider's messages failed: out of memory")}};
      (void)events.try_send(std::optional<SttTransportEvent>(std::move(failed)));
    } catch (const std::exception&) {
      // Nothing more can be done without memory.
    }
  }
};

struct writer_exit_guard {
  ConnectionLink& link;
  CommandChannel::receiver& commands;
  EventChannel::sender& events;
  net::websocket_connection& socket;
  bool finished = false;

  ~writer_exit_guard() {
    if (finished)
      return;
    link.connected.exchange(false);
    commands.close();
    try {
      if (events.valid()) {
        SttTransportEvent failed{SttTransportEvent::Error{
            stt_write_failed("Writing to the provider failed: out of memory")}};
        (void)events.try_send(std::optional<SttTransportEvent>(std::move(failed)));
      }
    } catch (const std::exception&) {
      // Dropped; the connection still goes below.
    }
    // Nobody is left to write a Close: drop the connection, which also ends the reader's read.
    socket.abort();
  }
};

}  // namespace

awaitable<void> stt_reader_task(std::shared_ptr<net::websocket_connection> socket,
                                EventChannel::sender events, CommandChannel::sender commands,
                                std::shared_ptr<ConnectionLink> link,
                                std::shared_ptr<runtime::clock> clock, ReaderWatch::sender alive) {
  reader_exit_guard guard{*link, events};
  std::optional<SttTransportEvent> last;
  bool threw = false;
  try {
    for (;;) {
      auto frame = co_await socket->read();
      touch(*link, clock->steady_now());
      auto step = co_await handle(frame, events, commands);
      if (!step.go_on) {
        last = std::move(step.last);
        break;
      }
    }
  } catch (const std::exception&) {
    threw = true;
  }
  link->connected.exchange(false);
  socket.reset();
  // Each report in a block of its own, so that a failure of one still lets the end marker out.
  try {
    if (threw)
      last.emplace(SttTransportEvent{SttTransportEvent::Error{
          stt_read_failed("Reading the provider's messages failed: out of memory")}});
    if (last)
      co_await deliver(events, std::move(*last));
  } catch (const std::exception&) {
    // Dropped: the end marker below still tells the consumer that the stream is over.
  }
  try {
    std::optional<SttTransportEvent> end_marker;
    co_await events.send(std::move(end_marker));
  } catch (const std::exception&) {
    // `alive` goes below, which ends the writer and with it the event channel: the consumer
    // still sees the end.
  }
  guard.finished = true;
  events.reset();
  commands.reset();
  alive.reset();
}

namespace {

// Writes the one frame of `command`.
awaitable<boost::system::result<void, net::net_error>> write_command(
    net::websocket_connection& socket, SttCommand& command) {
  boost::system::result<void, net::net_error> sent;
  auto& value = command.value;
  if (auto* audio = std::get_if<SttCommand::Audio>(&value)) {
    sent = co_await socket.write_binary(std::move(audio->bytes));
  } else if (std::holds_alternative<SttCommand::Finalize>(value)) {
    sent = co_await socket.write_text(std::string(k_finalize_frame));
  } else if (std::holds_alternative<SttCommand::Keepalive>(value)) {
    sent = co_await socket.write_text(std::string(k_keepalive_frame));
  } else if (auto* pong = std::get_if<SttCommand::Pong>(&value)) {
    sent = co_await socket.write_pong(std::move(pong->payload));
  } else {
    sent = co_await socket.write_close();
  }
  co_return sent;
}

// What woke the writer: a command (or the end of the senders), the clock, or the end of the
// connection's other side (the owner or the reader gone).
struct side_gone {};
using writer_wake = std::variant<std::optional<SttCommand>, std::monostate, side_gone>;

// The writer's wait: the next command, the moment a keepalive or a Ping is due, the owner's
// going or the reader's end, whichever comes first. Without `connected` nothing more is due, and
// the clock is not waited for.
awaitable<writer_wake> next_wake(CommandChannel::receiver& commands, OwnerWatch::receiver& owner,
                                 ReaderWatch::receiver& reader, runtime::clock& clock, bool timers,
                                 steady_time due) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!timers) {
    auto woken = co_await (commands.recv() || owner.changed() || reader.changed());
    if (woken.index() == 0)
      co_return writer_wake(std::in_place_index<0>, std::move(std::get<0>(woken)));
    co_return writer_wake(std::in_place_index<2>);
  }
  auto woken =
      co_await (commands.recv() || clock.sleep_until(due) || owner.changed() || reader.changed());
  switch (woken.index()) {
    case 0:
      co_return writer_wake(std::in_place_index<0>, std::move(std::get<0>(woken)));
    case 1:
      co_return writer_wake(std::in_place_index<1>);
    default:
      co_return writer_wake(std::in_place_index<2>);
  }
}

// The frames the provider counts as signs of life: without one for 20 s it may close.
bool keeps_alive(const SttCommand& command) noexcept {
  return std::holds_alternative<SttCommand::Audio>(command.value) ||
         std::holds_alternative<SttCommand::Keepalive>(command.value);
}

// Ends the connection from this side: a Close frame, whose closing handshake the net layer bounds
// by the close limit (dropping the connection past it). When even the Close cannot be sent, the
// connection is dropped at once, so that the reader's read ends as well.
awaitable<void> close_connection(net::websocket_connection& socket) {
  bool closed = false;
  try {
    const auto sent = co_await socket.write_close();
    closed = sent || sent.error().kind == net::net_error_kind::timeout;
  } catch (const std::exception&) {
    // Dropped below.
  }
  if (!closed)
    socket.abort();
}

}  // namespace

awaitable<void> stt_writer_task(std::shared_ptr<net::websocket_connection> socket,
                                CommandChannel::receiver commands, EventChannel::sender events,
                                std::shared_ptr<ConnectionLink> link,
                                std::shared_ptr<runtime::clock> clock, OwnerWatch::receiver owner,
                                ReaderWatch::receiver reader) {
  writer_exit_guard guard{*link, commands, events, *socket};
  // The configuration frame has just been written; the provider counts it as a sign of life
  // too, and connect() queues a keepalive right behind it.
  steady_time last_alive = clock->steady_now();
  steady_time last_ping = last_alive;
  std::optional<net::net_error> failure;
  // The owner or the reader is gone: close the connection and report nothing (the reader's end
  // marker, or nobody, is the consumer's last word).
  bool abandoned = false;
  bool threw = false;
  try {
    for (;;) {
      // Checked before waiting, so that once either is gone no further queued command is
      // written, however many are ready.
      if (owner.is_closed() || reader.is_closed()) {
        abandoned = true;
        break;
      }
      const steady_time keepalive_due = last_alive + k_keepalive_after;
      const steady_time ping_due =
          std::max(last_received(*link), last_ping) + k_liveness_ping_after;
      const bool timers = link->connected.load();
      auto next = co_await next_wake(commands, owner, reader, *clock, timers,
                                     std::min(keepalive_due, ping_due));

      if (next.index() == 2) {
        abandoned = true;
        break;
      }
      if (next.index() == 1) {
        const steady_time now = clock->steady_now();
        if (now >= keepalive_due && link->connected.load()) {
          const auto sent = co_await socket->write_text(std::string(k_keepalive_frame));
          if (!sent) {
            failure = sent.error();
            break;
          }
          last_alive = now;
        }
        // The reader may have heard from the provider while we slept.
        const steady_time ping_still_due =
            std::max(last_received(*link), last_ping) + k_liveness_ping_after;
        if (now >= ping_still_due && link->connected.load()) {
          const auto sent = co_await socket->write_ping(std::string());
          if (!sent) {
            failure = sent.error();
            break;
          }
          last_ping = now;
        }
        continue;
      }

      auto& command = std::get<0>(next);
      if (!command) {
        // Every sender is gone, the transport's among them.
        abandoned = true;
        break;
      }
      const bool closing = std::holds_alternative<SttCommand::Close>(command->value);
      const bool alive = keeps_alive(*command);
      // Nothing is accepted behind a Close, also while the net layer waits for the
      // provider's answering Close.
      if (closing)
        link->connected.exchange(false);
      auto sent = co_await write_command(*socket, *command);
      if (!sent) {
        // Our Close went out but the provider did not answer it in time: the frame was
        // written, so this is no write failure; the net layer has dropped the socket.
        if (!(closing && sent.error().kind == net::net_error_kind::timeout))
          failure = sent.error();
        break;
      }
      if (closing)
        break;
      if (alive)
        last_alive = clock->steady_now();
    }
  } catch (const std::exception&) {
    threw = true;
  }
  link->connected.exchange(false);
  commands.close();
  if (!abandoned && (failure || threw)) {
    try {
      auto reported = failure ? stt_write_failed(failure->message)
                              : stt_write_failed("Writing to the provider failed: out of memory");
      co_await deliver_error(events, std::move(reported));
    } catch (const std::exception&) {
      // Dropped; the connection still closes below.
    }
  }
  events.reset();
  // Whatever ended the writer, the connection goes with it, so that the reader's read ends too;
  // only after our own Close, or once the connection has ended anyway, is there nothing to do.
  const bool already_ended = failure && failure->kind == net::net_error_kind::closed;
  if (abandoned || threw || (failure && !already_ended)) {
    try {
      co_await close_connection(*socket);
    } catch (const std::exception&) {
      socket->abort();
    }
  }
  guard.finished = true;
  socket.reset();
}

}  // namespace quillora::stt
