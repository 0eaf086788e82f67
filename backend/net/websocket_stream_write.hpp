#pragma once

// The writing side of websocket_stream_impl (included by websocket_stream.hpp only): the queue,
// the writer task and the deadlines of writes and of the closing handshake.

#include "backend/net/websocket_stream.hpp"

namespace quillora::net::detail {

// Queues the frame and waits for its outcome. Its deadline (write or close limit) counts from
// this call, so time spent behind earlier frames counts; past it the deadline watch settles the
// request with a timeout and drops the connection: a peer that does not take our frames is not
// waited for.
template <class Transport>
boost::asio::awaitable<boost::system::result<void, net_error>>
websocket_stream_impl<Transport>::write(websocket_outgoing frame) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (auto refused = check_outgoing_frame(frame); !refused) {
    co_return refused.error();
  }
  if (auto writable = check_writable(); !writable) {
    co_return writable.error();
  }
  const bool closing = frame.what == websocket_outgoing::kind::close;
  const auto deadline =
      clock::now() + (closing ? m_options.close_timeout : m_options.write_timeout);
  auto request = std::make_shared<write_request>(std::move(frame), deadline);
  watch_write(deadline);
  m_queue.push_back(request);
  m_write_ready.notify_one();

  if (co_await wait_settled(*request) == wait_end::settled) {
    co_return std::move(request->outcome);
  }
  if (request->at == write_request::state::queued) {
    request->at = write_request::state::withdrawn;
  } else {
    // The frame may be half written: the connection cannot be used any more.
    drop(link_phase::aborted);
  }
  co_return cancelled_error();
}

// The request settles when its frame has gone out, has failed, or its deadline has passed.
template <class Transport>
boost::asio::awaitable<typename websocket_stream_impl<Transport>::wait_end>
websocket_stream_impl<Transport>::wait_settled(write_request& request) {
  for (;;) {
    auto turn = request.done.register_wait();
    if (request.at == write_request::state::settled) {
      co_return wait_end::settled;
    }
    if (co_await is_cancelled()) {
      co_return wait_end::cancelled;
    }
    std::exception_ptr failed;
    try {
      co_await turn.wait();
    } catch (const std::exception&) {
      failed = std::current_exception();
    }
    if (failed) {
      // A cancelled caller ends the wait; anything else is not ours to handle.
      if (co_await is_cancelled()) {
        co_return wait_end::cancelled;
      }
      std::rethrow_exception(failed);
    }
  }
}

// A new request's deadline: the watch moves only when it is earlier than the armed one. Without
// a watch the deadlines would not hold, so a failure to arm it ends the connection.
template <class Transport>
void websocket_stream_impl<Transport>::watch_write(clock::time_point deadline) {
  if (m_write_armed && m_write_armed_at <= deadline) {
    return;
  }
  try {
    arm_write(deadline);
  } catch (...) {
    fail_inside();
    throw;
  }
}

template <class Transport>
void websocket_stream_impl<Transport>::arm_write(clock::time_point deadline) {
  m_write_armed = false;
  m_write_timer.expires_at(deadline);  // a wait armed before ends with operation_aborted
  m_write_timer.async_wait(
      [weak = std::weak_ptr<websocket_stream_impl>(self())](boost::system::error_code ec) {
        if (auto owner = weak.lock()) {
          owner->on_write_timer(ec);
        }
      });
  m_write_armed = true;
  m_write_armed_at = deadline;
}

template <class Transport>
void websocket_stream_impl<Transport>::on_write_timer(boost::system::error_code ec) {
  if (ec == boost::asio::error::operation_aborted) {
    return;  // moved to an earlier deadline, or the connection is gone
  }
  m_write_armed = false;
  if (m_link != link_phase::open) {
    return;
  }
  try {
    expire_writes();
  } catch (...) {
    fail_inside();
  }
}

// Every pending request past its deadline fails with its own timeout; the earliest of them says
// why the connection is dropped. Otherwise the watch sleeps on to the earliest pending deadline.
template <class Transport>
void websocket_stream_impl<Transport>::expire_writes() {
  const auto now = clock::now();
  std::optional<clock::time_point> next;
  write_request* first_expired = nullptr;
  const auto look = [&](write_request& request) {
    if (!request.pending()) {
      return;
    }
    if (request.deadline > now) {
      next = next ? std::min(*next, request.deadline) : request.deadline;
    } else if (!first_expired || request.deadline < first_expired->deadline) {
      first_expired = &request;
    }
  };
  if (m_sending) {
    look(*m_sending);
  }
  for (auto& request : m_queue) {
    look(*request);
  }
  if (!first_expired) {
    if (next) {
      arm_write(*next);
    }
    return;
  }
  const net_error write_timeout = timeout_error(false);
  const net_error close_timeout = timeout_error(true);
  drop(first_expired->closing() ? link_phase::close_timed_out : link_phase::write_timed_out);
  const auto expire = [&](write_request& request) {
    if (request.pending() && request.deadline <= now) {
      settle(request, request.closing() ? close_timeout : write_timeout);
    }
  };
  if (m_sending) {
    expire(*m_sending);
  }
  for (auto& request : m_queue) {
    expire(*request);
  }
}

// Sends the queued frames one after another until nothing more can be written. A frame destroyed
// before that (an exception inside a Beast operation takes it away) fails what waits, through
// `stops_watch`.
template <class Transport>
boost::asio::awaitable<void> websocket_stream_impl<Transport>::run_writer() {
  struct stops_watch {
    websocket_stream_impl& owner;
    bool finished = false;
    ~stops_watch() {
      if (!finished) {
        owner.fail_inside();
      }
    }
  } watch{*this};
  try {
    for (;;) {
      auto more = m_write_ready.register_wait();
      if (m_queue.empty()) {
        if (!check_writable()) {
          break;
        }
        co_await more.wait();
        continue;
      }
      m_sending = std::move(m_queue.front());
      m_queue.pop_front();
      if (m_sending->at != write_request::state::queued) {  // withdrawn, or timed out
        m_sending.reset();
        continue;
      }
      m_sending->at = write_request::state::sending;
      auto outcome = co_await send(m_sending->frame);
      settle(*m_sending, std::move(outcome));
      m_sending.reset();
    }
  } catch (const std::exception&) {
    fail_inside();
  }
  // Frames that came after the end fail as the connection's state says.
  for (auto& request : m_queue) {
    settle(*request, check_writable());
  }
  m_queue.clear();
  // Nothing is pending, and nothing more can be queued.
  m_write_timer.cancel();
  watch.finished = true;
}

template <class Transport>
boost::asio::awaitable<boost::system::result<void, net_error>>
websocket_stream_impl<Transport>::send(const websocket_outgoing& frame) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  if (auto writable = check_writable(); !writable) {
    co_return writable.error();
  }
  boost::system::error_code ec;
  switch (frame.what) {
    case websocket_outgoing::kind::text: {
      m_ws.text(true);
      auto [write_ec, written] =
          co_await m_ws.async_write(asio::buffer(frame.text), asio::as_tuple(asio::use_awaitable));
      (void)written;
      ec = write_ec;
      break;
    }
    case websocket_outgoing::kind::binary: {
      m_ws.binary(true);
      auto [write_ec, written] =
          co_await m_ws.async_write(asio::buffer(frame.bytes), asio::as_tuple(asio::use_awaitable));
      (void)written;
      ec = write_ec;
      break;
    }
    case websocket_outgoing::kind::ping: {
      auto [ping_ec] = co_await m_ws.async_ping(websocket::ping_data(frame.text),
                                                asio::as_tuple(asio::use_awaitable));
      ec = ping_ec;
      break;
    }
    case websocket_outgoing::kind::pong: {
      auto [pong_ec] = co_await m_ws.async_pong(websocket::ping_data(frame.text),
                                                asio::as_tuple(asio::use_awaitable));
      ec = pong_ec;
      break;
    }
    case websocket_outgoing::kind::close: {
      const auto closed = co_await m_closing.send(m_ws, frame);
      if (!closed && m_link == link_phase::open) {
        co_return boost::system::result<void, net_error>{};
      }
      co_return close_failure();
    }
  }
  if (!ec) {
    co_return boost::system::result<void, net_error>{};
  }
  co_return write_failure(ec);
}

template <class Transport>
void websocket_stream_impl<Transport>::settle(
    write_request& request, boost::system::result<void, net_error> outcome) noexcept {
  if (request.at == write_request::state::settled) {
    return;
  }
  request.outcome = std::move(outcome);
  request.at = write_request::state::settled;
  request.done.notify_waiters();
}

template <class Transport>
boost::system::result<void, net_error> websocket_stream_impl<Transport>::check_writable() const {
  const std::string& host = m_target.host;
  if (m_link != link_phase::open) {
    return make_net_error(net_error_kind::closed,
                          "The WebSocket connection to " + host + " was dropped by this side");
  }
  if (m_closing.phase() == close_phase::received) {
    return make_net_error(net_error_kind::closed, host + " has closed the WebSocket connection");
  }
  if (m_closing.begun()) {
    return make_net_error(net_error_kind::closed, "A Close frame has already been sent to " + host);
  }
  if (m_reader == reader_phase::ended) {
    return make_net_error(net_error_kind::closed,
                          "The WebSocket connection to " + host + " has ended");
  }
  return {};
}

template <class Transport>
net_error websocket_stream_impl<Transport>::write_failure(boost::system::error_code ec) const {
  if (ec == boost::asio::error::operation_aborted) {
    if (auto writable = check_writable(); !writable) {
      return writable.error();
    }
    return make_net_error(net_error_kind::closed,
                          "The WebSocket connection to " + m_target.host + " has ended", ec);
  }
  return make_net_error(
      net_error_kind::send_failed,
      "Writing to the WebSocket connection to " + m_target.host + " failed: " + ec.message(), ec);
}

template <class Transport>
net_error websocket_stream_impl<Transport>::close_failure() const {
  const boost::system::error_code ec = m_closing.error();
  switch (m_link) {
    case link_phase::close_timed_out:
    case link_phase::write_timed_out:
      return timeout_error(m_link == link_phase::close_timed_out);
    case link_phase::aborted:
      return make_net_error(
          net_error_kind::closed,
          "The WebSocket connection to " + m_target.host + " was dropped by this side", ec);
    case link_phase::failed_inside:
      return make_net_error(
          net_error_kind::send_failed,
          "The WebSocket connection to " + m_target.host + " failed inside the client");
    case link_phase::idle_timed_out:
    case link_phase::open:
      break;
  }
  return make_net_error(
      net_error_kind::send_failed,
      "Closing the WebSocket connection to " + m_target.host + " failed: " + ec.message(), ec);
}

template <class Transport>
net_error websocket_stream_impl<Transport>::timeout_error(bool closing) const {
  if (closing) {
    return make_net_error(net_error_kind::timeout,
                          "The closing handshake with " + m_target.host +
                              " did not finish within " + describe_ms(m_options.close_timeout),
                          boost::beast::error::timeout);
  }
  return make_net_error(net_error_kind::timeout,
                        "Writing to " + m_target.host + " did not finish within " +
                            describe_ms(m_options.write_timeout),
                        boost::beast::error::timeout);
}

}  // namespace quillora::net::detail
