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

}  // namespace

awaitable<void> stt_reader_task(std::shared_ptr<net::websocket_connection> socket,
                                EventChannel::sender events, CommandChannel::sender commands,
                                std::shared_ptr<ConnectionLink> link,
                                std::shared_ptr<runtime::clock> clock) {
  std::optional<SttTransportEvent> last;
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
    // Only allocation failures reach here; the connection ends as after a read failure.
  }
  link->connected.exchange(false);
  socket.reset();
  if (last) {
    co_await deliver(events, std::move(*last));
  }
  std::optional<SttTransportEvent> end_marker;
  co_await events.send(std::move(end_marker));
  events.reset();
  commands.reset();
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

// The writer's wait: the next command, or the moment a keepalive or a Ping is due, whichever
// comes first. Without `connected` nothing more is due, and only commands are waited for.
awaitable<std::variant<std::optional<SttCommand>, std::monostate>> next_command_or_due(
    CommandChannel::receiver& commands, runtime::clock& clock, bool timers, steady_time due) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!timers) {
    auto command = co_await commands.recv();
    co_return std::variant<std::optional<SttCommand>, std::monostate>(std::in_place_index<0>,
                                                                      std::move(command));
  }
  co_return co_await (commands.recv() || clock.sleep_until(due));
}

}  // namespace

awaitable<void> stt_writer_task(std::shared_ptr<net::websocket_connection> socket,
                                CommandChannel::receiver commands, EventChannel::sender events,
                                std::shared_ptr<ConnectionLink> link,
                                std::shared_ptr<runtime::clock> clock) {
  // The configuration frame has just been written.
  steady_time last_write = clock->steady_now();
  steady_time last_ping = last_write;
  std::optional<net::net_error> failure;
  try {
    for (;;) {
      const steady_time keepalive_due = last_write + k_keepalive_after;
      const steady_time ping_due =
          std::max(last_received(*link), last_ping) + k_liveness_ping_after;
      const bool timers = link->connected.load();
      auto next =
          co_await next_command_or_due(commands, *clock, timers, std::min(keepalive_due, ping_due));

      if (next.index() == 1) {
        const steady_time now = clock->steady_now();
        if (now >= keepalive_due && link->connected.load()) {
          const auto sent = co_await socket->write_text(std::string(k_keepalive_frame));
          if (!sent) {
            failure = sent.error();
            break;
          }
          last_write = now;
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
      if (!command)
        break;  // every sender is gone
      const bool closing = std::holds_alternative<SttCommand::Close>(command->value);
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
      last_write = clock->steady_now();
    }
  } catch (const std::exception&) {
    // Only allocation failures reach here; end as after a write failure, without an item.
  }
  link->connected.exchange(false);
  commands.close();
  socket.reset();
  if (failure) {
    auto reported = stt_write_failed(failure->message);
    co_await deliver_error(events, std::move(reported));
  }
  events.reset();
}

}  // namespace quillora::stt
