#pragma once

// The reading side of websocket_stream_impl (included by websocket_stream.hpp only): the pump,
// the event queue, the idle time and how the stream ends.

#include "backend/net/websocket_stream.hpp"

namespace quillora::net::detail {

template <class Transport>
boost::asio::awaitable<websocket_event> websocket_stream_impl<Transport>::read() {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (m_read_waiting) {
    co_return error_event(make_net_error(net_error_kind::busy, "Another read is already waiting"));
  }
  const scoped_flag waiting(m_read_waiting);
  for (;;) {
    auto turn = m_event_ready.register_wait();
    if (auto event = take_event()) {
      co_return std::move(*event);
    }
    if (m_reader == reader_phase::ended) {
      websocket_event end;
      end.kind = websocket_event_kind::end_of_stream;
      end.clean = m_end_clean;
      end.error = m_end_error;
      co_return end;
    }
    try {
      co_await turn.wait();
    } catch (const boost::system::system_error& error) {
      if (error.code() != boost::asio::error::operation_aborted) {
        throw;
      }
      co_return error_event(cancelled_error());
    }
  }
}

template <class Transport>
std::optional<websocket_event> websocket_stream_impl<Transport>::take_event() {
  if (m_events.empty()) {
    return std::nullopt;
  }
  websocket_event event = std::move(m_events.front());
  m_events.pop_front();
  if (event.kind == websocket_event_kind::text || event.kind == websocket_event_kind::binary) {
    --m_pending_data;
    m_data_taken.notify_one();
  } else if (event.kind == websocket_event_kind::ping || event.kind == websocket_event_kind::pong) {
    --m_pending_control;
  }
  return event;
}

// Reads ahead by at most one message; runs until the stream ends, then queues the end. A frame
// destroyed before that (an exception inside a Beast operation takes the operation, and with it
// this coroutine, away) ends the stream through `ends_watch`.
template <class Transport>
boost::asio::awaitable<void> websocket_stream_impl<Transport>::pump() {
  namespace asio = boost::asio;
  struct ends_watch {
    websocket_stream_impl& owner;
    ~ends_watch() {
      if (owner.m_reader != reader_phase::ended) {
        owner.fail_inside();
      }
    }
  } watch{*this};
  try {
    for (;;) {
      while (m_pending_data > 0 && m_link == link_phase::open) {
        m_reader = reader_phase::holding;
        auto taken = m_data_taken.register_wait();
        if (m_pending_data == 0 || m_link != link_phase::open) {
          break;
        }
        co_await taken.wait();
      }
      if (m_link != link_phase::open) {
        co_await finish_read(asio::error::operation_aborted);
        co_return;
      }
      m_reader = reader_phase::reading;
      watch_idle();
      auto [ec, n] =
          co_await m_ws.async_read_some(asio::buffer(m_chunk), asio::as_tuple(asio::use_awaitable));
      m_reader = reader_phase::holding;
      if (ec) {
        co_await finish_read(ec);
        co_return;
      }
      m_message.append(m_chunk.data(), n);
      if (m_ws.is_message_done()) {
        // Beast checks a text message's UTF-8 frame by frame, but a message whose last frame is
        // empty passes even when its text ends inside a character. Such a peer breaks the
        // protocol: its message is not delivered and the connection ends with the reason.
        if (m_ws.got_text() && !text::is_valid_utf8(m_message)) {
          m_message.clear();
          const net_error error =
              make_net_error(net_error_kind::receive_failed,
                             "A text message from " + m_target.host + " is not valid UTF-8",
                             boost::beast::websocket::error::bad_frame_payload);
          drop(link_phase::aborted);
          end_with_error(error);
          co_return;
        }
        websocket_event event;
        event.kind = m_ws.got_text() ? websocket_event_kind::text : websocket_event_kind::binary;
        event.payload = std::exchange(m_message, std::string());
        ++m_pending_data;
        deliver(std::move(event));
      }
    }
  } catch (const std::exception&) {
    fail_inside();
  }
}

template <class Transport>
boost::asio::awaitable<void> websocket_stream_impl<Transport>::finish_read(
    boost::system::error_code ec) {
  if (m_reader == reader_phase::ended) {
    co_return;  // already ended by a failure inside the client
  }
  if (m_closing.phase() == close_phase::sent) {
    // Our Close went out first; the closing handshake reads the peer's answer.
    m_reader = reader_phase::closing;
    co_await m_closing.settled();
    if (m_reader == reader_phase::ended) {
      co_return;
    }
  }
  switch (m_closing.phase()) {
    case close_phase::received:
    case close_phase::answered:
      deliver(closing_handshake::peer_close_event(m_ws.reason()));
      end(true, std::nullopt);
      co_return;
    case close_phase::failed:
      end_with_error(close_failure());
      co_return;
    case close_phase::none:
    case close_phase::sent:
      break;
  }
  if (m_link == link_phase::aborted) {
    end(false,
        make_net_error(net_error_kind::closed, "The WebSocket connection to " + m_target.host +
                                                   " was dropped by this side"));
    co_return;
  }
  const net_error error = end_error(ec);
  if (error.kind == net_error_kind::connection_lost) {
    end(false, error);
  } else {
    end_with_error(error);
  }
}

// Why reading ended, for an end without the closing handshake.
template <class Transport>
net_error websocket_stream_impl<Transport>::end_error(boost::system::error_code ec) const {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  const std::string& host = m_target.host;
  switch (m_link) {
    case link_phase::idle_timed_out:
      return make_net_error(
          net_error_kind::timeout,
          "No data came from " + host + " for " +
              describe_ms(m_options.idle_timeout.value_or(std::chrono::milliseconds{0})),
          boost::beast::error::timeout);
    case link_phase::write_timed_out:
    case link_phase::close_timed_out:
      return timeout_error(m_link == link_phase::close_timed_out);
    case link_phase::failed_inside:
      return make_net_error(net_error_kind::receive_failed,
                            "The WebSocket connection to " + host + " failed inside the client");
    case link_phase::open:
    case link_phase::aborted:
      break;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return make_net_error(net_error_kind::connection_lost,
                          host + " ended the WebSocket connection without a Close frame", ec);
  }
  if (ec == websocket::error::message_too_big) {
    return make_net_error(net_error_kind::message_too_large,
                          "A WebSocket message from " + host + " exceeds " +
                              std::to_string(m_options.max_message_size) + " bytes",
                          ec);
  }
  return make_net_error(
      net_error_kind::receive_failed,
      "Reading from the WebSocket connection to " + host + " failed: " + ec.message(), ec);
}

// Called by Beast inside a read, on the strand.
template <class Transport>
void websocket_stream_impl<Transport>::on_control(boost::beast::websocket::frame_type kind,
                                                  boost::beast::string_view payload) {
  if (kind == boost::beast::websocket::frame_type::close) {
    m_closing.on_peer_close();
    return;
  }
  if (m_options.idle_timeout) {
    m_idle_deadline = clock::now() + *m_options.idle_timeout;
  }
  if (m_pending_control >= k_max_pending_control) {
    return;
  }
  websocket_event event;
  event.kind = kind == boost::beast::websocket::frame_type::ping ? websocket_event_kind::ping
                                                                 : websocket_event_kind::pong;
  event.payload = std::string(payload);
  ++m_pending_control;
  deliver(std::move(event));
}

template <class Transport>
void websocket_stream_impl<Transport>::deliver(websocket_event event) {
  m_events.push_back(std::move(event));
  m_event_ready.notify_waiters();
}

template <class Transport>
void websocket_stream_impl<Transport>::end(bool clean, std::optional<net_error> error) {
  m_reader = reader_phase::ended;
  m_end_clean = clean;
  m_end_error = std::move(error);
  m_idle_timer.cancel();
  m_event_ready.notify_waiters();
  // Nothing can be written once the stream has ended: the writer stops.
  m_write_ready.notify_one();
}

template <class Transport>
void websocket_stream_impl<Transport>::end_with_error(net_error error) {
  deliver(error_event(error));
  end(false, std::move(error));
}

// A stall is a read that gets no byte for the idle time; every read and every control frame
// moves the deadline on. One timer serves: when it fires before the current deadline, it waits
// on until then.
template <class Transport>
void websocket_stream_impl<Transport>::watch_idle() {
  if (!m_options.idle_timeout) {
    return;
  }
  m_idle_deadline = clock::now() + *m_options.idle_timeout;
  arm_idle();
}

template <class Transport>
void websocket_stream_impl<Transport>::arm_idle() {
  if (m_idle_armed) {
    return;
  }
  m_idle_armed = true;
  m_idle_timer.expires_at(m_idle_deadline);
  m_idle_timer.async_wait(
      [weak = std::weak_ptr<websocket_stream_impl>(self())](boost::system::error_code ec) {
        if (auto owner = weak.lock()) {
          owner->on_idle_timer(ec);
        }
      });
}

template <class Transport>
void websocket_stream_impl<Transport>::on_idle_timer(boost::system::error_code ec) {
  m_idle_armed = false;
  if (ec || m_link != link_phase::open || m_reader == reader_phase::ended) {
    return;
  }
  if (m_reader != reader_phase::reading) {
    return;  // the next read arms it again
  }
  if (clock::now() < m_idle_deadline) {
    arm_idle();
    return;
  }
  drop(link_phase::idle_timed_out);
}

}  // namespace quillora::net::detail
