#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "backend/net/websocket_close.hpp"
#include "backend/net/websocket_impl.hpp"
#include "backend/net/websocket_support.hpp"
#include "backend/net/websocket_transport.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/text/unicode.hpp"

// Internal to the network layer: the WebSocket connection over a transport (TCP, TLS, or in the
// fuzz target an in-memory stream). websocket_impl.cpp instantiates it for TCP and TLS.
namespace quillora::net::detail {

// The connection as a whole: open, or dropped by this side, and why.
enum class link_phase {
  open,
  aborted,          // the caller dropped it (abort, the last reference, a cancelled write)
  idle_timed_out,   // the peer sent nothing for the idle time
  write_timed_out,  // a write did not finish by its deadline: the peer does not read
  close_timed_out,  // the closing handshake did not finish by the close limit
  failed_inside,    // the client itself failed (out of memory, an exception in a handler)
};

// The reading side, as the pump moves through it.
enum class reader_phase {
  reading,  // waiting for bytes from the peer (the idle time runs)
  holding,  // a complete data message waits for the caller; nothing more is read
  closing,  // reading has ended; the answer to our Close is awaited
  ended,    // the end is known; no event follows the queued ones
};

// One frame a caller asked to write, from the queue to its outcome.
struct write_request {
  enum class state { queued, sending, settled, withdrawn };
  write_request(websocket_outgoing f, std::chrono::steady_clock::time_point limit)
      : frame(std::move(f)), deadline(limit) {}
  [[nodiscard]] bool pending() const noexcept {
    return at == state::queued || at == state::sending;
  }
  [[nodiscard]] bool closing() const noexcept {
    return frame.what == websocket_outgoing::kind::close;
  }
  websocket_outgoing frame;
  std::chrono::steady_clock::time_point deadline;  // the write or close limit, from the call
  state at = state::queued;
  boost::system::result<void, net_error> outcome;
  runtime::notify done;
};

constexpr std::size_t k_read_chunk = 64 * 1024;
// Ping and Pong events queued while the caller does not read. Beyond this they are dropped from
// the queue (Beast still answers every Ping), so a flood of Pings cannot grow memory.
constexpr std::size_t k_max_pending_control = 64;

// The state behind `websocket_connection`. Two tasks of its own run on its strand from the
// upgrade on: the pump, which reads ahead by at most one message, and the writer, which sends the
// queued frames one after another. Callers never wait inside a Beast operation: they wait on their
// request's notify, and one timer watches the deadlines of all pending requests, so a stuck or
// failed operation holds nobody. Each task keeps the state alive until it ends; both end once
// the connection is dropped or has ended.
template <class Transport>
class websocket_stream_impl final : public websocket_connection::impl {
  using traits = transport_traits<Transport>;
  using stream_type = boost::beast::websocket::stream<upgrade_stream<Transport>, false>;
  using clock = std::chrono::steady_clock;

 public:
  // `keep` holds what the transport borrows (the TLS context) for as long as the state lives.
  template <class... TransportArgs>
  websocket_stream_impl(websocket_connection::asio_strand strand, endpoint target,
                        websocket_options options, std::shared_ptr<void> keep,
                        TransportArgs&&... transport_args)
      : impl(strand),
        m_target(std::move(target)),
        m_options(std::move(options)),
        m_keep(std::move(keep)),
        m_ws(std::forward<TransportArgs>(transport_args)...),
        m_chunk(k_read_chunk),
        m_idle_timer(strand),
        m_write_timer(strand) {}

  Transport& transport() noexcept { return m_ws.next_layer().next_layer(); }

  boost::asio::awaitable<boost::system::result<void, net_error>> connect(
      std::vector<http_header> headers, clock::time_point deadline) override;
  void start_reader() override;
  boost::asio::awaitable<websocket_event> read() override;
  boost::asio::awaitable<boost::system::result<void, net_error>> write(
      websocket_outgoing frame) override;
  void abort() noexcept override { drop(link_phase::aborted); }

 private:
  std::shared_ptr<websocket_stream_impl> self() {
    return std::static_pointer_cast<websocket_stream_impl>(shared_from_this());
  }

  // Closes the transport, once, and wakes every waiter so that each sees why.
  void drop(link_phase cause) noexcept {
    if (m_link != link_phase::open) {
      return;
    }
    m_link = cause;
    traits::drop(transport());
    m_idle_timer.cancel();
    m_write_timer.cancel();
    m_event_ready.notify_waiters();
    m_data_taken.notify_one();
    m_write_ready.notify_one();
  }

  // The end of a task that failed inside the client: the connection is dropped, the stream ends
  // with an error and every write waiting for its turn fails. Allocation may fail here too; then
  // the end is told without its error.
  void fail_inside() noexcept {
    drop(link_phase::failed_inside);
    const net_error error = [this]() noexcept -> net_error {
      try {
        return make_net_error(
            net_error_kind::receive_failed,
            "The WebSocket connection to " + m_target.host + " failed inside the client");
      } catch (...) {
        return {};
      }
    }();
    if (m_reader != reader_phase::ended) {
      try {
        end_with_error(error);
      } catch (...) {
        m_reader = reader_phase::ended;
        m_event_ready.notify_waiters();
      }
    }
    if (m_closing.phase() == close_phase::sent) {
      m_closing.settle(boost::asio::error::operation_aborted);
    }
    const auto fail = [&error, this](write_request& request) noexcept {
      try {
        settle(request, error);
      } catch (...) {
        settle(request, net_error{});  // the error without its message: no allocation
      }
    };
    for (auto& request : m_queue) {
      fail(*request);
    }
    m_queue.clear();
    if (m_sending) {
      fail(*m_sending);
    }
  }

  // --- reading (websocket_stream_read.hpp) ------------------------------------------------
  boost::asio::awaitable<void> pump();
  boost::asio::awaitable<void> finish_read(boost::system::error_code ec);
  void on_control(boost::beast::websocket::frame_type kind, boost::beast::string_view payload);
  void deliver(websocket_event event);
  void end(bool clean, std::optional<net_error> error);
  void end_with_error(net_error error);
  std::optional<websocket_event> take_event();
  void watch_idle();
  void arm_idle();
  void on_idle_timer(boost::system::error_code ec);
  net_error end_error(boost::system::error_code ec) const;

  // --- writing (websocket_stream_write.hpp) -----------------------------------------------
  enum class wait_end { settled, cancelled };
  boost::asio::awaitable<void> run_writer();
  boost::asio::awaitable<boost::system::result<void, net_error>> send(
      const websocket_outgoing& frame);
  boost::asio::awaitable<wait_end> wait_settled(write_request& request);
  void watch_write(clock::time_point deadline);
  void arm_write(clock::time_point deadline);
  void on_write_timer(boost::system::error_code ec);
  void expire_writes();
  void settle(write_request& request, boost::system::result<void, net_error> outcome) noexcept;
  boost::system::result<void, net_error> check_writable() const;
  net_error write_failure(boost::system::error_code ec) const;
  net_error close_failure() const;
  net_error timeout_error(bool closing) const;

  endpoint m_target;
  websocket_options m_options;
  std::shared_ptr<void> m_keep;
  stream_type m_ws;
  std::vector<char> m_chunk;  // what one read takes in; allocated once
  std::string m_message;      // the data message being read

  link_phase m_link = link_phase::open;
  reader_phase m_reader = reader_phase::reading;
  closing_handshake m_closing;

  std::deque<websocket_event> m_events;
  std::size_t m_pending_data = 0;     // text and binary events in m_events
  std::size_t m_pending_control = 0;  // ping and pong events in m_events
  bool m_read_waiting = false;        // a caller's read waits (scoped_flag)
  bool m_end_clean = false;
  std::optional<net_error> m_end_error;
  runtime::notify m_event_ready;  // an event was queued, or the end came
  runtime::notify m_data_taken;   // the caller took a data message, or the link dropped

  std::deque<std::shared_ptr<write_request>> m_queue;
  std::shared_ptr<write_request> m_sending;  // the request whose frame is going out
  runtime::notify m_write_ready;             // a request was queued, or writing must stop

  // The idle time: one timer that, when it fires early, sleeps on to the latest deadline.
  boost::asio::steady_timer m_idle_timer;
  clock::time_point m_idle_deadline{};
  bool m_idle_armed = false;

  // The write and close limits: one timer, armed for the earliest deadline among the pending
  // requests. A new request moves it only when its deadline is earlier than the armed one; when
  // it fires before the earliest pending deadline, it waits on until then, and with nothing
  // pending it stays idle. Dropping the connection or the writer's end cancels it.
  boost::asio::steady_timer m_write_timer;
  clock::time_point m_write_armed_at{};
  bool m_write_armed = false;
};

template <class Transport>
boost::asio::awaitable<boost::system::result<void, net_error>>
websocket_stream_impl<Transport>::connect(std::vector<http_header> headers,
                                          clock::time_point deadline) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto opened = co_await traits::open(transport(), m_target, deadline); !opened) {
    co_return opened.error();
  }

  // The transport's deadline covers the upgrade; afterwards the connection keeps its own
  // (idle, write and close), so Beast's timers are off.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  m_ws.set_option(timeouts);
  m_ws.set_option(
      websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& r) {
        for (const http_header& header : headers) {
          r.insert(header.name, header.value);
        }
      }));
  m_ws.auto_fragment(false);
  m_ws.read_message_max(m_options.max_message_size);

  traits::limit(transport(), deadline);
  m_ws.next_layer().watch_upgrade_answer();
  websocket::response_type response;
  auto [ec] = co_await m_ws.async_handshake(response, m_target.host_header, m_target.target,
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // GCC 12 mishandles co_await inside a && chain, hence the separate statement.
    const bool cancelled = co_await is_cancelled();
    if (cancelled && ec != boost::beast::error::timeout &&
        ec != websocket::error::upgrade_declined) {
      co_return cancelled_error();
    }
    const auto refused = m_ws.next_layer().refused_status();
    co_return handshake_failure(ec, refused ? *refused : response.result_int(), m_target.host);
  }
  traits::unlimit(transport());
  m_ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
    on_control(kind, payload);
  });
  co_return boost::system::result<void, net_error>{};
}

template <class Transport>
void websocket_stream_impl<Transport>::start_reader() {
  namespace asio = boost::asio;
  asio::co_spawn(
      strand(),
      [](std::shared_ptr<websocket_stream_impl> owner) -> asio::awaitable<void> {
        co_await owner->pump();
      }(self()),
      asio::detached);
  asio::co_spawn(
      strand(),
      [](std::shared_ptr<websocket_stream_impl> owner) -> asio::awaitable<void> {
        co_await owner->run_writer();
      }(self()),
      asio::detached);
}

}  // namespace quillora::net::detail

#include "backend/net/websocket_stream_read.hpp"
#include "backend/net/websocket_stream_write.hpp"
