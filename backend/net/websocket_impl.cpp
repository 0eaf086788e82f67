#include "backend/net/websocket_impl.hpp"

#include <deque>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "backend/net/tcp_connect.hpp"
#include "backend/net/websocket_support.hpp"
#include "backend/runtime/async_mutex.hpp"

namespace quillora::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using boost::system::result;
using clock = std::chrono::steady_clock;
using asio_strand = websocket_connection::asio_strand;
using detail::check_outgoing_frame;
using detail::error_event;
using detail::handshake_failure;
using detail::wait_on;

constexpr std::size_t k_read_chunk = 64 * 1024;
// Ping and Pong events queued while the caller does not read. Beyond this they are dropped from
// the queue (Beast still answers every Ping), so a flood of Pings cannot grow memory.
constexpr std::size_t k_max_pending_control = 64;

template <class NextLayer>
class websocket_impl final : public websocket_connection::impl {
  static constexpr bool k_tls = !std::is_same_v<NextLayer, beast::tcp_stream>;
  using stream_type = websocket::stream<NextLayer, false>;

 public:
  websocket_impl(asio_strand strand, endpoint target, websocket_options options,
                 std::shared_ptr<asio::ssl::context> tls_context)
      : impl(strand),
        m_target(std::move(target)),
        m_options(std::move(options)),
        m_tls_context(std::move(tls_context)),
        m_idle_timer(strand),
        m_close_timer(strand),
        m_reader_wake(strand),
        m_pump_wake(strand) {
    if constexpr (k_tls) {
      m_ws.emplace(strand, *m_tls_context);
    } else {
      m_ws.emplace(strand);
    }
  }

  asio::awaitable<result<void, net_error>> connect(std::vector<http_header> headers,
                                                   clock::time_point deadline) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto connected = co_await detail::connect_tcp(lowest(), m_target, deadline);
    if (!connected) {
      co_return connected.error();
    }
    if constexpr (k_tls) {
      if (auto handshake = co_await detail::tls_handshake(m_ws->next_layer(), m_target, deadline);
          !handshake) {
        co_return handshake.error();
      }
    }

    // The TCP layer's deadline covers the upgrade; afterwards the connection keeps its own
    // timers (idle and close), so Beast's are off.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    m_ws->set_option(timeouts);
    m_ws->set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& request) {
          for (const http_header& header : headers) {
            request.insert(header.name, header.value);
          }
        }));
    m_ws->auto_fragment(false);
    m_ws->read_message_max(m_options.max_message_size);

    lowest().expires_at(deadline);
    websocket::response_type response;
    auto [ec] = co_await m_ws->async_handshake(response, m_target.host_header, m_target.target,
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return co_await describe_handshake_failure(ec, response.result_int());
    }
    lowest().expires_never();
    m_ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, payload);
    });
    co_return result<void, net_error>{};
  }

  void start_reader() override {
    auto self = std::static_pointer_cast<websocket_impl>(shared_from_this());
    asio::co_spawn(
        strand(),
        [](std::shared_ptr<websocket_impl> owner) -> asio::awaitable<void> {
          co_await owner->pump();
        }(std::move(self)),
        asio::detached);
  }

  asio::awaitable<websocket_event> read() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (m_reading) {
      co_return error_event(
          make_net_error(net_error_kind::busy, "Another read is already waiting"));
    }
    m_reading = true;
    struct reading_guard {
      bool& flag;
      ~reading_guard() { flag = false; }
    } guard{m_reading};

    for (;;) {
      if (!m_events.empty()) {
        websocket_event event = std::move(m_events.front());
        m_events.pop_front();
        if (event.kind == websocket_event_kind::text ||
            event.kind == websocket_event_kind::binary) {
          m_data_pending = false;
          m_pump_wake.cancel();
        } else if (event.kind == websocket_event_kind::ping ||
                   event.kind == websocket_event_kind::pong) {
          --m_pending_control;
        }
        co_return event;
      }
      if (m_finished) {
        websocket_event end;
        end.kind = websocket_event_kind::end_of_stream;
        end.clean = m_clean;
        end.error = m_end_error;
        co_return end;
      }
      co_await wait_on(m_reader_wake);
      if (co_await detail::is_cancelled()) {
        co_return error_event(detail::cancelled_error());
      }
    }
  }

  asio::awaitable<result<void, net_error>> write(websocket_outgoing frame) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto refused = check_outgoing_frame(frame); !refused) {
      co_return refused.error();
    }
    // Writers take turns in the order they asked. A writer resumes on the strand, as its
    // coroutine runs there.
    runtime::async_mutex::guard turn;
    try {
      turn = co_await m_write_lock.lock();
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::operation_aborted) {
        throw;
      }
      co_return detail::cancelled_error();
    }

    if (auto state = check_writable(); !state) {
      co_return state.error();
    }

    error_code ec;
    switch (frame.what) {
      case websocket_outgoing::kind::text: {
        m_ws->text(true);
        auto [write_ec, written] = co_await m_ws->async_write(asio::buffer(frame.text),
                                                              asio::as_tuple(asio::use_awaitable));
        (void)written;
        ec = write_ec;
        break;
      }
      case websocket_outgoing::kind::binary: {
        m_ws->binary(true);
        auto [write_ec, written] = co_await m_ws->async_write(asio::buffer(frame.bytes),
                                                              asio::as_tuple(asio::use_awaitable));
        (void)written;
        ec = write_ec;
        break;
      }
      case websocket_outgoing::kind::ping: {
        auto [ping_ec] = co_await m_ws->async_ping(websocket::ping_data(frame.text),
                                                   asio::as_tuple(asio::use_awaitable));
        ec = ping_ec;
        break;
      }
      case websocket_outgoing::kind::pong: {
        auto [pong_ec] = co_await m_ws->async_pong(websocket::ping_data(frame.text),
                                                   asio::as_tuple(asio::use_awaitable));
        ec = pong_ec;
        break;
      }
      case websocket_outgoing::kind::close:
        co_return co_await close_handshake(frame);
    }
    if (!ec) {
      co_return result<void, net_error>{};
    }
    co_return co_await describe_write_failure(ec);
  }

  void abort() noexcept override {
    if (m_aborted) {
      return;
    }
    m_aborted = true;
    drop_socket();
    m_idle_timer.cancel();
    m_close_timer.cancel();
    m_pump_wake.cancel();
    m_reader_wake.cancel();
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*m_ws); }

  void drop_socket() noexcept {
    error_code ignored;
    lowest().socket().close(ignored);
  }

  std::weak_ptr<websocket_impl> weak_self() {
    return std::static_pointer_cast<websocket_impl>(shared_from_this());
  }

  asio::awaitable<net_error> describe_handshake_failure(error_code ec, unsigned status) {
    // GCC 12 mishandles co_await inside a && chain, hence the separate statement.
    const bool cancelled = co_await detail::is_cancelled();
    if (cancelled && ec != beast::error::timeout && ec != websocket::error::upgrade_declined) {
      co_return detail::cancelled_error();
    }
    co_return handshake_failure(ec, status, m_target.host);
  }

  // --- reading ------------------------------------------------------------------------

  // Reads ahead by at most one message; runs until the stream ends, then queues the end.
  asio::awaitable<void> pump() {
    try {
      for (;;) {
        while (m_data_pending && !m_aborted) {
          co_await wait_on(m_pump_wake);
        }
        if (m_aborted) {
          co_await finish_read(asio::error::operation_aborted);
          co_return;
        }
        m_pump_reading = true;
        arm_idle();
        auto [ec, read] = co_await m_ws->async_read_some(m_message, k_read_chunk,
                                                         asio::as_tuple(asio::use_awaitable));
        (void)read;
        m_pump_reading = false;
        disarm_idle();
        if (ec) {
          co_await finish_read(ec);
          co_return;
        }
        if (m_ws->is_message_done()) {
          websocket_event event;
          event.kind = m_ws->got_text() ? websocket_event_kind::text : websocket_event_kind::binary;
          event.payload = beast::buffers_to_string(m_message.data());
          m_message.clear();
          m_data_pending = true;
          deliver(std::move(event));
        }
      }
    } catch (const std::exception&) {
      m_pump_reading = false;
      disarm_idle();
      drop_socket();
      end_with_error(make_net_error(net_error_kind::receive_failed,
                                    "Reading from " + m_target.host + " failed inside the client"));
    }
  }

  asio::awaitable<void> finish_read(error_code ec) {
    const std::string& host = m_target.host;
    if (m_close_received) {
      deliver_peer_close();
      end(true, std::nullopt);
      co_return;
    }
    if (m_close_sent) {
      // Our Close went out first; the closing handshake reads the peer's answer.
      while (!m_close_done) {
        co_await wait_on(m_pump_wake);
      }
      if (!m_close_result && !m_close_timed_out) {
        deliver_peer_close();
        end(true, std::nullopt);
      } else {
        end_with_error(close_failure(m_close_result));
      }
      co_return;
    }
    if (m_aborted) {
      end(false, make_net_error(net_error_kind::closed, "The WebSocket connection to " + host +
                                                            " was dropped by this side"));
      co_return;
    }
    if (m_idle_fired) {
      end_with_error(make_net_error(
          net_error_kind::timeout,
          "No data came from " + host + " for " +
              detail::describe_ms(m_options.idle_timeout.value_or(std::chrono::milliseconds{0})),
          beast::error::timeout));
      co_return;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      end(false,
          make_net_error(net_error_kind::connection_lost,
                         host + " ended the WebSocket connection without a Close frame", ec));
      co_return;
    }
    if (ec == websocket::error::message_too_big) {
      end_with_error(make_net_error(net_error_kind::message_too_large,
                                    "A WebSocket message from " + host + " exceeds " +
                                        std::to_string(m_options.max_message_size) + " bytes",
                                    ec));
      co_return;
    }
    end_with_error(make_net_error(
        net_error_kind::receive_failed,
        "Reading from the WebSocket connection to " + host + " failed: " + ec.message(), ec));
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      m_close_received = true;
      return;
    }
    if (m_pump_reading) {
      arm_idle();
    }
    if (m_pending_control >= k_max_pending_control) {
      return;
    }
    ++m_pending_control;
    websocket_event event;
    event.kind = kind == websocket::frame_type::ping ? websocket_event_kind::ping
                                                     : websocket_event_kind::pong;
    event.payload = std::string(payload);
    deliver(std::move(event));
  }

  void deliver(websocket_event event) {
    m_events.push_back(std::move(event));
    m_reader_wake.cancel();
  }

  void deliver_peer_close() {
    const websocket::close_reason& reason = m_ws->reason();
    websocket_event event;
    event.kind = websocket_event_kind::close;
    if (reason.code != websocket::close_code::none) {
      event.close_code = static_cast<std::uint16_t>(reason.code);
    }
    event.payload = std::string(reason.reason.data(), reason.reason.size());
    deliver(std::move(event));
  }

  void end(bool clean, std::optional<net_error> error) {
    m_finished = true;
    m_clean = clean;
    m_end_error = std::move(error);
    m_reader_wake.cancel();
  }

  void end_with_error(net_error error) {
    deliver(error_event(error));
    end(false, std::move(error));
  }

  // A stall is a read that gets no byte for the idle time; every byte and every control
  // frame starts the wait again. A late expiry of an older wait is told by its generation.
  void arm_idle() {
    if (!m_options.idle_timeout) {
      return;
    }
    const std::uint64_t generation = ++m_idle_generation;
    m_idle_timer.expires_after(*m_options.idle_timeout);
    m_idle_timer.async_wait([weak = weak_self(), generation](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || generation != self->m_idle_generation || !self->m_pump_reading) {
        return;
      }
      self->m_idle_fired = true;
      self->drop_socket();
    });
  }

  void disarm_idle() {
    ++m_idle_generation;
    m_idle_timer.cancel();
  }

  // --- writing ------------------------------------------------------------------------

  result<void, net_error> check_writable() const {
    const std::string& host = m_target.host;
    if (m_aborted) {
      return make_net_error(net_error_kind::closed,
                            "The WebSocket connection to " + host + " was dropped by this side");
    }
    if (m_close_sent) {
      return make_net_error(net_error_kind::closed,
                            "A Close frame has already been sent to " + host);
    }
    if (m_close_received) {
      return make_net_error(net_error_kind::closed, host + " has closed the WebSocket connection");
    }
    if (m_finished) {
      return make_net_error(net_error_kind::closed,
                            "The WebSocket connection to " + host + " has ended");
    }
    return {};
  }

  asio::awaitable<net_error> describe_write_failure(error_code ec) {
    if (co_await detail::is_cancelled()) {
      // A frame may be half written: the connection cannot be used any more.
      abort();
      co_return detail::cancelled_error();
    }
    if (ec == asio::error::operation_aborted) {
      if (auto state = check_writable(); !state) {
        co_return state.error();
      }
      co_return make_net_error(net_error_kind::closed,
                               "The WebSocket connection to " + m_target.host + " has ended", ec);
    }
    co_return make_net_error(
        net_error_kind::send_failed,
        "Writing to the WebSocket connection to " + m_target.host + " failed: " + ec.message(), ec);
  }

  net_error close_failure(error_code ec) const {
    if (m_close_timed_out) {
      return make_net_error(net_error_kind::timeout,
                            m_target.host + " did not answer the Close frame within " +
                                detail::describe_ms(m_options.close_timeout),
                            beast::error::timeout);
    }
    if (m_aborted) {
      return make_net_error(
          net_error_kind::closed,
          "The WebSocket connection to " + m_target.host + " was dropped by this side", ec);
    }
    return make_net_error(
        net_error_kind::send_failed,
        "Closing the WebSocket connection to " + m_target.host + " failed: " + ec.message(), ec);
  }

  asio::awaitable<result<void, net_error>> close_handshake(const websocket_outgoing& frame) {
    websocket::close_reason reason;
    if (frame.close_code) {
      reason.code = *frame.close_code;
      reason.reason = frame.text;
    }
    m_close_sent = true;
    m_close_timer.expires_after(m_options.close_timeout);
    m_close_timer.async_wait([weak = weak_self()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->m_close_done) {
        return;
      }
      self->m_close_timed_out = true;
      self->drop_socket();
    });
    auto [ec] = co_await m_ws->async_close(reason, asio::as_tuple(asio::use_awaitable));
    m_close_timer.cancel();
    // When the reader meets the peer's Close first, Beast ends our close operation as
    // aborted although the handshake is complete.
    if (ec == asio::error::operation_aborted && m_close_received) {
      ec = {};
    }
    m_close_done = true;
    m_close_result = ec;
    m_pump_wake.cancel();
    if (!ec && !m_close_timed_out) {
      co_return result<void, net_error>{};
    }
    const bool cancelled = co_await detail::is_cancelled();
    if (!m_close_timed_out && cancelled) {
      abort();
      co_return detail::cancelled_error();
    }
    co_return close_failure(ec);
  }

  endpoint m_target;
  websocket_options m_options;
  std::shared_ptr<asio::ssl::context> m_tls_context;
  std::optional<stream_type> m_ws;
  beast::flat_buffer m_message;

  std::deque<websocket_event> m_events;
  std::size_t m_pending_control = 0;
  bool m_data_pending = false;
  bool m_reading = false;
  bool m_pump_reading = false;
  bool m_finished = false;
  bool m_clean = false;
  std::optional<net_error> m_end_error;

  bool m_aborted = false;
  bool m_idle_fired = false;
  std::uint64_t m_idle_generation = 0;
  bool m_close_received = false;
  bool m_close_sent = false;
  bool m_close_done = false;
  bool m_close_timed_out = false;
  error_code m_close_result;

  runtime::async_mutex m_write_lock;

  asio::steady_timer m_idle_timer;
  asio::steady_timer m_close_timer;
  asio::steady_timer m_reader_wake;
  asio::steady_timer m_pump_wake;
};

}  // namespace

std::shared_ptr<websocket_connection::impl> make_websocket_impl(
    websocket_connection::asio_strand strand, endpoint target, websocket_options options,
    std::shared_ptr<asio::ssl::context> tls_context) {
  if (tls_context) {
    return std::make_shared<websocket_impl<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(strand), std::move(target), std::move(options), std::move(tls_context));
  }
  return std::make_shared<websocket_impl<beast::tcp_stream>>(std::move(strand), std::move(target),
                                                             std::move(options), nullptr);
}

}  // namespace quillora::net
