/*
 * Plays a scripted WebSocket server against one client and records what that client sends. The
 * upgrade request goes into the book first and is exchanged there for a script, which either
 * refuses with a plain HTTP response or opens a session. A session runs two coroutines on the same
 * server thread, one that reads frames and one that plays the steps. They share flags and a frame
 * counter without a lock and wake each other by cancelling timers. The release counts and wakers
 * are also reached from the test thread and have a mutex.
 */
#pragma once

// The fake provider's connection handling, used by its sources only: the state it shares with the
// test thread, and the coroutine that serves one connection from its upgrade request on. The
// coroutine is a template over the stream and the heaviest code of the fake to compile, so its
// two instantiations live in two sources: plain ws in fake_provider.cpp and TLS in
// fake_provider_tls.cpp, which build in parallel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "testing/fake_provider.hpp"
#include "testing/fake_server_support.hpp"

namespace quillora::testing {

// Shared between the test thread and the server thread; holds no I/O object of its own (the
// wakers only post to the server thread's executor).
struct fake_provider::shared_state {
  script_book<ws_connection_script, ws_recorded_connection> book;

  // The releases given to each connection and not yet taken by a `wait_release` step, and how
  // to wake that connection's session when it waits for one.
  std::mutex release_mutex;
  // Keyed by connection index. A release may come before its connection exists, and the count then
  // keeps it until a step takes it.
  std::map<std::size_t, std::size_t> releases;                  // guarded by release_mutex
  // An index has no entry until its upgrade was accepted.
  std::map<std::size_t, std::function<void()>> release_wakers;  // guarded by release_mutex

  // Test thread.
  void release(std::size_t index) {
    // Copied under the lock and called after it, so that the mutex is not held while the waker
    // runs.
    std::function<void()> wake;
    {
      std::lock_guard lock(release_mutex);
      // Releases add up: two of them let two `wait_release` steps pass, even when both came before
      // the first step.
      ++releases[index];
      if (auto found = release_wakers.find(index); found != release_wakers.end()) {
        wake = found->second;
      }
    }
    // Without a waker the raised count is enough, since a `wait_release` step looks at the count
    // before it waits.
    if (wake) {
      wake();
    }
  }

  // Server thread; true when a release was there to take.
  bool take_release(std::size_t index) {
    // Takes one release and leaves the others for later steps.
    std::lock_guard lock(release_mutex);
    auto found = releases.find(index);
    if (found == releases.end() || found->second == 0) {
      return false;
    }
    --found->second;
    return true;
  }

  void set_release_waker(std::size_t index, std::function<void()> wake) {
    std::lock_guard lock(release_mutex);
    release_wakers[index] = std::move(wake);
  }
};

// Serves one accepted connection: reads the upgrade request, records the connection and plays
// its script. Runs on the server thread.
boost::asio::awaitable<void> serve_provider_connection(
    boost::beast::tcp_stream stream, std::shared_ptr<fake_provider::shared_state> state);
boost::asio::awaitable<void> serve_provider_connection(
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
    std::shared_ptr<fake_provider::shared_state> state);

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using provider_state = fake_provider::shared_state;

// The largest message the server reads.
constexpr std::size_t k_max_message_size = 16 * 1024 * 1024;

// One upgraded connection; lives on the server thread only.
template <class Stream>
class provider_session : public std::enable_shared_from_this<provider_session<Stream>> {
 public:
  // The stream must already be open; the WebSocket handshake happens in run().
  provider_session(Stream stream, std::shared_ptr<provider_state> state, std::size_t index)
      : m_ws(std::move(stream)),
        m_state(std::move(state)),
        m_index(index),
        m_frame_signal(m_ws.get_executor()),
        m_reading_signal(m_ws.get_executor()),
        m_release_signal(m_ws.get_executor()),
        m_timer(m_ws.get_executor()) {}

  // Returns when the script is over, which need not be the end of the connection: the reader holds
  // its own reference to the session and goes on recording. `steps` lives in this coroutine's
  // frame, so the references given to play() stay valid across its waits.
  asio::awaitable<void> run(http::request<http::string_body> request,
                            std::vector<ws_script_step> steps) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);  // also bounds our closing handshake
    // Without an idle timeout or automatic pings, a client may stay silent through a long pause,
    // and it sees no ping that the script did not send.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    m_ws.set_option(timeouts);
    m_ws.read_message_max(k_max_message_size);
    // Each send_text or send_binary step goes out as a single frame, whatever its size.
    m_ws.auto_fragment(false);
    // Beast calls this from inside a read on m_ws, so control frames are recorded only while the
    // reader has a read under way. The raw `this` is enough because m_ws is a member.
    m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, payload);
    });
    auto [ec] = co_await m_ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      finish();
      co_return;
    }
    // A release posts its wake-up to this (single) server thread, so it cannot fall between a
    // `wait_release` step's look at the count and its wait.
    m_state->set_release_waker(m_index,
                               [weak = this->weak_from_this(), executor = m_ws.get_executor()] {
                                 // The weak pointer avoids a cycle, since the session owns the
                                 // shared state and the state keeps this waker. The post is needed
                                 // because the timer may only be touched on the server thread.
                                 asio::post(executor, [weak] {
                                   if (auto self = weak.lock()) {
                                     self->m_release_signal.cancel();
                                   }
                                 });
                               });

    // Leading reading steps are applied before the reader starts. Otherwise it could already be
    // inside a read, which clearing m_reading does not interrupt. For stop_reading,
    // resume_reading, send_text the loop ends with next == 2 and reading on.
    std::size_t next = 0;
    for (; next < steps.size(); ++next) {
      if (std::holds_alternative<ws_step::stop_reading>(steps[next])) {
        m_reading = false;
      } else if (std::holds_alternative<ws_step::resume_reading>(steps[next])) {
        m_reading = true;
      } else {
        break;
      }
    }
    // The session is passed as a parameter and not captured: parameters are kept in the coroutine
    // frame, while the lambda object is gone after this statement.
    asio::co_spawn(
        m_ws.get_executor(),
        [](std::shared_ptr<provider_session> self) -> asio::awaitable<void> {
          co_await self->read_frames();
        }(this->shared_from_this()),
        asio::detached);

    // A step that returns false ends the script but not the reader, so after a timed-out
    // wait_frames later frames are still recorded.
    for (; next < steps.size() && !m_ended; ++next) {
      const bool go_on =
          co_await std::visit([this](auto& step) { return play(step); }, steps[next]);
      if (!go_on) {
        break;
      }
    }
  }

 private:
  using clock = std::chrono::steady_clock;

  // Uses a timer as a wake-up signal: it practically never expires, so the wait ends by cancel().
  // The caller must test its condition again afterwards. One waiter per timer, because
  // expires_at() cancels a wait that is already pending.
  static asio::awaitable<void> wait_on(asio::steady_timer& timer) {
    timer.expires_at(clock::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> read_frames() {
    beast::flat_buffer buffer;
    for (;;) {
      // m_reading is tested only between messages. A read that is under way when reading is
      // switched off still completes and records its message.
      while (!m_reading && !m_ended) {
        co_await wait_on(m_reading_signal);
      }
      if (m_ended) {
        co_return;
      }
      // Pings, pongs and closes are handled inside this wait through on_control(). After a close
      // frame from the client Beast answers it and the read ends with an error, which leads to
      // finish().
      auto [ec, read] = co_await m_ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)read;
      if (ec) {
        finish();
        co_return;
      }
      ws_received_frame frame;
      frame.kind = m_ws.got_text() ? ws_frame_kind::text : ws_frame_kind::binary;
      frame.payload = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next payload would start with the
      // current one.
      buffer.consume(buffer.size());
      record(std::move(frame));
    }
  }

  // For a close, `payload` is only the reason text; the code comes from m_ws.reason(), which Beast
  // fills before the call. A close frame without a code leaves close_code as it was built.
  void on_control(websocket::frame_type kind, beast::string_view payload) {
    ws_received_frame frame;
    frame.payload = std::string(payload);
    switch (kind) {
      case websocket::frame_type::ping:
        frame.kind = ws_frame_kind::ping;
        break;
      case websocket::frame_type::pong:
        frame.kind = ws_frame_kind::pong;
        break;
      case websocket::frame_type::close:
        frame.kind = ws_frame_kind::close;
        if (m_ws.reason().code != websocket::close_code::none) {
          frame.close_code = static_cast<std::uint16_t>(m_ws.reason().code);
        }
        // Keeps a send_close step from recording the same close a second time.
        m_client_close_recorded = true;
        break;
    }
    record(std::move(frame));
  }

  // Common path for data and control frames, so pings, pongs and closes count towards wait_frames
  // too.
  void record(ws_received_frame frame) {
    ++m_frames;
    m_state->book.update(m_index,
                         [&](ws_recorded_connection& c) { c.frames.push_back(std::move(frame)); });
    m_frame_signal.cancel();
  }

  // Script failures are stored with the connection, where a test can look at them, and are not
  // thrown on the server thread.
  void record_error(std::string text) {
    m_state->book.update(
        m_index, [&](ws_recorded_connection& c) { c.script_errors.push_back(std::move(text)); });
  }

  // Can be reached from the reader and from a step for the same connection; only the first call
  // has an effect. It wakes the loops that wait on a signal, and they then see m_ended. m_timer is
  // left alone, so a running pause or stall lasts its full time before the script stops.
  void finish() {
    if (m_ended) {
      return;
    }
    m_ended = true;
    m_state->book.update(m_index, [](ws_recorded_connection& c) { c.ended = true; });
    m_frame_signal.cancel();
    m_reading_signal.cancel();
    m_release_signal.cancel();
  }

  // Closes the TCP socket beneath WebSocket and TLS, so the client gets neither a close frame nor
  // a TLS shutdown. A pending read then fails, and its call to finish() changes nothing.
  void drop_now() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(m_ws).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    finish();
  }

  // Turns the result of a send into the answer play() gives: false stops the script.
  asio::awaitable<bool> checked(error_code ec, const char* step) {
    if (ec) {
      record_error(std::string(step) + " failed: " + ec.message());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::send_text& step) {
    // The message type stays set on the stream, so each data step sets its own.
    m_ws.text(true);
    auto [ec, n] =
        co_await m_ws.async_write(asio::buffer(step.payload), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return co_await checked(ec, "send_text");
  }

  asio::awaitable<bool> play(const ws_step::send_binary& step) {
    m_ws.binary(true);
    auto [ec, n] =
        co_await m_ws.async_write(asio::buffer(step.payload), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return co_await checked(ec, "send_binary");
  }

  // The payload must fit in the 125 bytes that a control frame can carry.
  asio::awaitable<bool> play(const ws_step::send_ping& step) {
    auto [ec] = co_await m_ws.async_ping(websocket::ping_data(step.payload),
                                         asio::as_tuple(asio::use_awaitable));
    co_return co_await checked(ec, "send_ping");
  }

  asio::awaitable<bool> play(const ws_step::send_pong& step) {
    auto [ec] = co_await m_ws.async_pong(websocket::ping_data(step.payload),
                                         asio::as_tuple(asio::use_awaitable));
    co_return co_await checked(ec, "send_pong");
  }

  // Always the last step played. A failed closing handshake is not recorded as a script error; the
  // connection just counts as ended.
  asio::awaitable<bool> play(const ws_step::send_close& step) {
    websocket::close_reason reason;
    // Without a code the close frame goes out empty and step.reason is not used.
    if (step.code) {
      reason.code = *step.code;
      reason.reason = step.reason;
    }
    auto [ec] = co_await m_ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    // The client's answer is read by the closing handshake, which does not report it to
    // the control callback, unless the frame reader met it first.
    if (!ec && !m_client_close_recorded) {
      ws_received_frame frame;
      frame.kind = ws_frame_kind::close;
      if (m_ws.reason().code != websocket::close_code::none) {
        frame.close_code = static_cast<std::uint16_t>(m_ws.reason().code);
      }
      frame.payload = std::string(m_ws.reason().reason.data(), m_ws.reason().reason.size());
      m_client_close_recorded = true;
      record(std::move(frame));
    }
    finish();
    co_return false;
  }

  // Writes below the WebSocket layer, so the bytes get no frame header and may be any sequence,
  // such as half a frame. Over TLS they are still encrypted.
  asio::awaitable<bool> play(const ws_step::send_raw& step) {
    auto [ec, n] = co_await asio::async_write(m_ws.next_layer(), asio::buffer(step.bytes),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return co_await checked(ec, "send_raw");
  }

  asio::awaitable<bool> play(const ws_step::drop&) {
    drop_now();
    co_return false;
  }

  // Reading is on again after a stall, even if stop_reading came before it. A pause, by contrast,
  // leaves the reader as it is.
  asio::awaitable<bool> play(const ws_step::stall& step) {
    m_reading = false;
    m_timer.expires_after(step.duration);
    co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    m_reading = true;
    m_reading_signal.cancel();
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::pause& step) {
    m_timer.expires_after(step.duration);
    co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }

  // `count` is a total since the connection began: after wait_frames(2), wait_frames(3) needs just
  // one more. Each frame cancels the timer and the loop looks again, against a deadline fixed at
  // the start. The count is tested before m_ended, so frames that came before the end still
  // satisfy the step.
  asio::awaitable<bool> play(const ws_step::wait_frames& step) {
    const auto deadline = clock::now() + step.timeout;
    while (m_frames < step.count) {
      if (m_ended || clock::now() >= deadline) {
        record_error("wait_frames(" + std::to_string(step.count) + ") ended with " +
                     std::to_string(m_frames) + " frames" +
                     (m_ended ? " (connection ended)" : " (timed out)"));
        co_return false;
      }
      m_frame_signal.expires_at(deadline);
      co_await m_frame_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::wait_release& step) {
    const auto deadline = clock::now() + step.timeout;
    // A release is taken before m_ended and the deadline are looked at, so one that is already
    // there counts even on an ended connection.
    while (!m_state->take_release(m_index)) {
      if (m_ended || clock::now() >= deadline) {
        record_error(std::string("wait_release ended") +
                     (m_ended ? " (connection ended)" : " (timed out)"));
        co_return false;
      }
      m_release_signal.expires_at(deadline);
      co_await m_release_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::stop_reading&) {
    m_reading = false;
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::resume_reading&) {
    m_reading = true;
    m_reading_signal.cancel();
    co_return true;
  }

  // `false` leaves out permessage-deflate, so payloads are never compressed. Must stay the first
  // member: the timers below are built from its executor.
  websocket::stream<Stream, false> m_ws;
  std::shared_ptr<provider_state> m_state;
  std::size_t m_index;
  // The three signals carry no time of their own beyond a step's deadline; cancelling them means
  // "look again". m_timer measures pauses and stalls.
  asio::steady_timer m_frame_signal;
  asio::steady_timer m_reading_signal;
  asio::steady_timer m_release_signal;
  asio::steady_timer m_timer;
  std::size_t m_frames = 0;
  bool m_reading = true;
  // Never goes back to false.
  bool m_ended = false;
  bool m_client_close_recorded = false;
};

// For a TLS stream the TLS handshake must be done before this call, as the first thing here is to
// read HTTP.
template <class Stream>
asio::awaitable<void> serve_upgrade(Stream stream, std::shared_ptr<provider_state> state) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  auto [ec, n] =
      co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // A request that fails or takes over five seconds leaves no record and uses up no script.
  if (ec) {
    co_return;
  }
  // The WebSocket stream has timeouts of its own; a deadline left on the TCP stream would cut the
  // session off.
  beast::get_lowest_layer(stream).expires_never();

  ws_recorded_connection connection;
  connection.target = std::string(request.target());
  connection.headers = recorded_headers(request);
  auto [index, taken] = state->book.record_and_take(std::move(connection));
  // When the book has no script to give, a default-constructed one is used.
  ws_connection_script script = std::move(taken).value_or(ws_connection_script{});

  if (script.refuse_status) {
    http::response<http::string_body> response{static_cast<http::status>(*script.refuse_status),
                                               11};
    response.set(http::field::content_type, "text/plain");
    response.body() = script.refuse_body;
    response.keep_alive(false);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    auto [write_ec, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)write_ec;
    (void)written;
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                      ignored);
    // No session exists on this path, so the end is recorded here.
    state->book.update(index, [](ws_recorded_connection& c) { c.ended = true; });
    co_return;
  }

  // Must be owned by a shared_ptr, because run() uses weak_from_this() and shared_from_this().
  auto session = std::make_shared<provider_session<Stream>>(std::move(stream), state, index);
  co_await session->run(std::move(request), std::move(script.steps));
}

}  // namespace detail

}  // namespace quillora::testing
