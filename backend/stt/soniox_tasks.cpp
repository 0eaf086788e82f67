#include "backend/stt/soniox_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "backend/runtime/spawn.hpp"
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

// The clock and the connection's other side are watched for the writer by small tasks of their
// own, each waiting on one thing only, so that the writer waits on its command channel alone: a
// command then wakes it with one hand-off, where a race of four waits cost every command a round
// of cancellations through the strand. They reach the writer through the channel's waker and
// these flags; the writer stops them when it ends.
struct writer_watch {
  explicit writer_watch(CommandChannel::waker w) : wake_writer(std::move(w)) {}

  CommandChannel::waker wake_writer;
  // Written by the writer: when it last handed over a frame the provider counts as a sign of
  // life, and its last Ping, in the clock's steady ticks.
  std::atomic<steady_time::rep> last_alive{0};
  std::atomic<steady_time::rep> last_ping{0};
  // Written by the timer task: the deadline it sleeps until; k_not_armed while none sleeps.
  std::atomic<steady_time::rep> armed{k_not_armed};
  // Set by the watching tasks, taken by the writer.
  std::atomic<bool> timer_due{false};
  std::atomic<bool> side_gone{false};  // the owner or the reader is gone
  std::atomic<bool> lost{false};       // a watching task ended unasked (out of memory)

  static constexpr steady_time::rep k_not_armed = std::numeric_limits<steady_time::rep>::max();
};

steady_time at(const std::atomic<steady_time::rep>& ticks) noexcept {
  return steady_time(steady_time::duration(ticks.load(std::memory_order_relaxed)));
}

void stamp(std::atomic<steady_time::rep>& ticks, steady_time t) noexcept {
  ticks.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

// The timer task's deadline may lag behind the moment a keepalive or a Ping is really due, which
// only ever moves later; waking before it, the task looks again and sleeps on. The writer
// re-arms the timer once its deadline lags by this much, so that a flow of audio re-arms the
// clock about once a second rather than with every frame.
constexpr std::chrono::seconds k_rearm_lag{1};

steady_time keepalive_due(const writer_watch& watch) {
  return at(watch.last_alive) + k_keepalive_after;
}

steady_time ping_due(const writer_watch& watch, const ConnectionLink& link) {
  return std::max(last_received(link), at(watch.last_ping)) + k_liveness_ping_after;
}

steady_time next_due(const writer_watch& watch, const ConnectionLink& link) {
  return std::min(keepalive_due(watch), ping_due(watch, link));
}

// How the writer steers one watching task. Its members are used on the watchers' strand only:
// the writer posts there.
struct watcher_control {
  boost::asio::cancellation_signal signal;
  bool rearm = false;    // the next emission asks the timer to sleep anew
  bool stopped = false;  // the writer has ended: the emission ends the task
};

// Ending a watching task any way but by the writer's word (an exception, or its frame destroyed)
// marks it lost; either way the writer is woken to look.
struct watch_exit_guard {
  writer_watch& watch;
  const watcher_control& control;
  bool side_gone = false;
  bool finished = false;  // the task reached its end

  ~watch_exit_guard() {
    if (side_gone)
      watch.side_gone.store(true);
    else if (!finished && !control.stopped)
      watch.lost.store(true);
    try {
      watch.wake_writer.wake();
    } catch (const std::exception&) {
      // The writer still sees the flag before its next command.
    }
  }
};

// Sleeps on the clock until a keepalive or a Ping is due, wakes the writer and ends; the writer
// starts the next one once it has written them. Asked to re-arm (the due has moved later), it
// sleeps anew. Without `connected` nothing is due: it ends without sleeping.
awaitable<void> writer_timer(std::shared_ptr<writer_watch> watch,
                             std::shared_ptr<watcher_control> control,
                             std::shared_ptr<ConnectionLink> link,
                             std::shared_ptr<runtime::clock> clock) {
  watch_exit_guard guard{*watch, *control};
  while (link->connected.load()) {
    const steady_time due = next_due(*watch, *link);
    stamp(watch->armed, due);
    bool rearmed = false;
    try {
      co_await clock->sleep_until(due);
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted || !control->rearm)
        throw;
      control->rearm = false;
      rearmed = true;
    }
    if (rearmed) {
      co_await boost::asio::this_coro::reset_cancellation_state();
      continue;
    }
    if (clock->steady_now() < next_due(*watch, *link))
      continue;
    watch->timer_due.store(true);
    break;
  }
  watch->armed.store(writer_watch::k_not_armed);
  guard.finished = true;
}

// Waits until the watch's sender is gone (its value never changes) and wakes the writer.
awaitable<void> writer_side(std::shared_ptr<writer_watch> watch,
                            std::shared_ptr<watcher_control> control,
                            runtime::watch<std::monostate>::receiver side) {
  watch_exit_guard guard{*watch, *control};
  while (co_await side.changed()) {}
  guard.side_gone = true;
}

// The writer's watching tasks, on one strand of their own beside the writer's: made once, when
// the writer starts, so that nothing later has to make a strand (which this Asio cannot undo
// cleanly when memory runs out). Re-arming and stopping are cancellations posted to that strand,
// where the tasks run. Thread: the writer's only.
class writer_watchers {
 public:
  writer_watchers(const boost::asio::any_io_executor& executor, std::shared_ptr<writer_watch> watch,
                  std::shared_ptr<ConnectionLink> link, std::shared_ptr<runtime::clock> clock)
      : m_strand(runtime::detail::make_task_strand(executor)),
        m_watch(std::move(watch)),
        m_link(std::move(link)),
        m_clock(std::move(clock)) {}

  writer_watchers(const writer_watchers&) = delete;
  writer_watchers& operator=(const writer_watchers&) = delete;
  ~writer_watchers() { stop(); }

  void watch_sides(OwnerWatch::receiver owner, ReaderWatch::receiver reader) {
    start(writer_side(m_watch, m_owner_control, std::move(owner)), m_owner_control);
    start(writer_side(m_watch, m_reader_control, std::move(reader)), m_reader_control);
  }

  // A new timer, once the last one has fired.
  void start_timer() {
    auto control = std::make_shared<watcher_control>();
    start(writer_timer(m_watch, control, m_link, m_clock), control);
    m_timer_control = std::move(control);
  }

  // The running timer sleeps anew, until the due as it is then.
  void rearm_timer() {
    boost::asio::post(m_strand, [control = m_timer_control] {
      control->rearm = true;
      control->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Never throws: also run from the writer's exit guard.
  void stop() noexcept {
    if (m_stopped)
      return;
    m_stopped = true;
    for (auto* control : {&m_timer_control, &m_owner_control, &m_reader_control}) {
      if (!*control)
        continue;
      try {
        boost::asio::post(m_strand, [control = *control] {
          control->rearm = false;
          control->stopped = true;
          control->signal.emit(boost::asio::cancellation_type::terminal);
        });
      } catch (const std::exception&) {
        // The side watchers end with the connection anyway; the timer at the next due.
      }
    }
  }

 private:
  void start(awaitable<void> body, const std::shared_ptr<watcher_control>& control) {
    boost::asio::co_spawn(
        m_strand, std::move(body),
        boost::asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
          // Its end is told by its guard; the control lives until here.
        }));
  }

  boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
  std::shared_ptr<writer_watch> m_watch;
  std::shared_ptr<ConnectionLink> m_link;
  std::shared_ptr<runtime::clock> m_clock;
  std::shared_ptr<watcher_control> m_owner_control = std::make_shared<watcher_control>();
  std::shared_ptr<watcher_control> m_reader_control = std::make_shared<watcher_control>();
  std::shared_ptr<watcher_control> m_timer_control;
  bool m_stopped = false;
};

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

struct writer_exit_guard {
  ConnectionLink& link;
  CommandChannel::receiver& commands;
  EventChannel::sender& events;
  net::websocket_connection& socket;
  std::optional<writer_watchers>& watchers;
  bool finished = false;

  ~writer_exit_guard() {
    if (finished)
      return;
    link.connected.exchange(false);
    commands.close();
    if (watchers)
      watchers->stop();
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

awaitable<void> stt_writer_task(std::shared_ptr<net::websocket_connection> socket,
                                CommandChannel::receiver commands, EventChannel::sender events,
                                std::shared_ptr<ConnectionLink> link,
                                std::shared_ptr<runtime::clock> clock, OwnerWatch::receiver owner,
                                ReaderWatch::receiver reader) {
  std::optional<writer_watchers> watchers;
  writer_exit_guard guard{*link, commands, events, *socket, watchers};
  std::optional<net::net_error> failure;
  // The owner or the reader is gone: close the connection and report nothing (the reader's end
  // marker, or nobody, is the consumer's last word).
  bool abandoned = false;
  bool threw = false;
  try {
    auto watch = std::make_shared<writer_watch>(commands.make_waker());
    // The configuration frame has just been written; the provider counts it as a sign of life
    // too, and connect() queues a keepalive right behind it.
    const steady_time start = clock->steady_now();
    stamp(watch->last_alive, start);
    stamp(watch->last_ping, start);
    // (Awaited in a statement of its own: g++ 12 mishandles co_await among a call's arguments.)
    const auto executor = co_await boost::asio::this_coro::executor;
    watchers.emplace(executor, watch, link, clock);
    watchers->watch_sides(owner, reader);
    watchers->start_timer();
    for (;;) {
      // Checked before every wait, so that once either is gone no further queued command is
      // written, however many are ready.
      if (owner.is_closed() || reader.is_closed() || watch->side_gone.load()) {
        abandoned = true;
        break;
      }
      if (watch->lost.load()) {
        threw = true;
        break;
      }
      auto next = co_await commands.recv_or_wake();

      if (next.woken) {
        if (!watch->timer_due.exchange(false))
          continue;
        const steady_time now = clock->steady_now();
        if (now >= keepalive_due(*watch) && link->connected.load()) {
          const auto sent = co_await socket->write_text(std::string(k_keepalive_frame));
          if (!sent) {
            failure = sent.error();
            break;
          }
          stamp(watch->last_alive, now);
        }
        // The reader may have heard from the provider while the timer slept.
        if (now >= ping_due(*watch, *link) && link->connected.load()) {
          const auto sent = co_await socket->write_ping(std::string());
          if (!sent) {
            failure = sent.error();
            break;
          }
          stamp(watch->last_ping, now);
        }
        watchers->start_timer();
        continue;
      }

      auto& command = next.item;
      if (!command) {
        // Every sender is gone, the transport's among them.
        abandoned = true;
        break;
      }
      const bool closing = std::holds_alternative<SttCommand::Close>(command->value);
      // Nothing is accepted behind a Close, also while the net layer waits for the
      // provider's answering Close.
      if (closing)
        link->connected.exchange(false);
      // Noted when the frame is handed over rather than once it is out, so that whatever the
      // timer reads from here on already counts it (the keepalive then comes at most a write's
      // time early, never late).
      if (keeps_alive(*command))
        stamp(watch->last_alive, clock->steady_now());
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
      const auto armed = watch->armed.load();
      if (armed != writer_watch::k_not_armed &&
          next_due(*watch, *link) - steady_time(steady_time::duration(armed)) >= k_rearm_lag)
        watchers->rearm_timer();
    }
  } catch (const std::exception&) {
    threw = true;
  }
  if (watchers)
    watchers->stop();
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
