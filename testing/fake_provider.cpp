/*
 * Plays scripted WebSocket conversations to clients and records what they send. Each accepted
 * socket has its upgrade request read and recorded, takes a script from the shared book, and is
 * then either refused over HTTP or upgraded into a session. In a session two coroutines run side
 * by side on the server thread: one plays the steps in order, the other reads frames, and they
 * wake each other by cancelling timers. The test thread sees results through the book and steers
 * waiting steps with releases, which are counted so that one given early is not lost.
 */
#include "testing/fake_provider.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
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
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "testing/fake_relay_origin_support.hpp"
#include "testing/fake_server_support.hpp"
#include "testing/server_stream.hpp"

namespace quillora::testing {

// Shared between the test thread and the server thread; holds no I/O object.
struct fake_provider::shared_state {
  script_book<ws_connection_script, ws_recorded_connection> book;
  ws_message_observer on_message;  // set before the server starts; read on the server thread
  // One count for the whole server: whichever connection's hold step looks first takes the
  // release.
  std::atomic<int> releases{0};    // release() calls not yet taken by a hold step

  // The releases given to each connection and not yet taken by a `wait_release` step, and how
  // to wake that connection's session when it waits for one.
  std::mutex release_mutex;
  std::map<std::size_t, std::size_t> connection_releases;       // guarded by release_mutex
  std::map<std::size_t, std::function<void()>> release_wakers;  // guarded by release_mutex

  // Test thread.
  void release(std::size_t index) {
    // The waker is copied under the mutex and called after it is unlocked, so foreign code does
    // not run with the lock held.
    std::function<void()> wake;
    {
      std::lock_guard lock(release_mutex);
      // Counted before the wake-up, so the woken step finds it. The entry is created at zero when
      // missing, which lets a test release a connection that has not arrived yet.
      ++connection_releases[index];
      if (auto found = release_wakers.find(index); found != release_wakers.end()) {
        wake = found->second;
      }
    }
    if (wake) {
      wake();
    }
  }

  // Server thread; true when a release was there to take.
  bool take_release(std::size_t index) {
    std::lock_guard lock(release_mutex);
    auto found = connection_releases.find(index);
    // A connection that was never released has no entry, which means the same as a count of zero.
    if (found == connection_releases.end() || found->second == 0) {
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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using provider_state = fake_provider::shared_state;

// The largest message the server reads.
constexpr std::size_t k_max_message_size = 16 * 1024 * 1024;

// One upgraded connection; lives on the server thread only.
class provider_session : public std::enable_shared_from_this<provider_session> {
 public:
  // The timers use the stream's executor, so their handlers run where the reads and writes do, and
  // the plain members need no lock.
  provider_session(server_stream stream, std::shared_ptr<provider_state> state, std::size_t index)
      : m_ws(std::move(stream)),
        m_state(std::move(state)),
        m_index(index),
        m_frame_signal(m_ws.get_executor()),
        m_reading_signal(m_ws.get_executor()),
        m_release_signal(m_ws.get_executor()),
        m_timer(m_ws.get_executor()) {}

  // `steps` is held by value in this coroutine's frame. The play functions take references into it
  // and suspend, so it must live until the last of them is done.
  asio::awaitable<void> run(http::request<http::string_body> request,
                            std::vector<ws_script_step> steps) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);  // also bounds our closing handshake
    // A quiet client stays connected for as long as the test likes, and no ping goes out that the
    // script did not ask for.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    m_ws.set_option(timeouts);
    m_ws.read_message_max(k_max_message_size);
    // Sends each message as a single frame instead of letting the library split a large one.
    m_ws.auto_fragment(false);
    // Called from within read operations, so pings, pongs and closes are noticed only while a read
    // is under way. The raw `this` is valid because the stream that keeps the callback is a
    // member.
    m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, payload);
    });
    auto [ec] = co_await m_ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    // Marking the end here lets `wait_for_end` return for a failed upgrade; none of the steps is
    // played.
    if (ec) {
      finish();
      co_return;
    }
    // A release posts its wake-up to this (single) server thread, so it cannot fall between a
    // `wait_release` step's look at the count and its wait.
    m_state->set_release_waker(m_index,
                               [weak = this->weak_from_this(), executor = m_ws.get_executor()] {
                                 // The waker stays in the shared state after the session is gone,
                                 // so it holds a weak pointer. A strong one would form a cycle,
                                 // since the session owns a pointer to that state.
                                 asio::post(executor, [weak] {
                                   if (auto self = weak.lock()) {
                                     self->m_release_signal.cancel();
                                   }
                                 });
                               });

    // Leading read switches take effect before the reader starts; otherwise it could already have
    // a read pending and take a message. With stop_reading, pause, send_text, `next` becomes 1 and
    // the reader begins switched off.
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
    asio::co_spawn(
        m_ws.get_executor(),
        [](std::shared_ptr<provider_session> self) -> asio::awaitable<void> {
          // The session is passed as a parameter, which the coroutine frame keeps; a lambda
          // capture would die with the temporary lambda. This pointer also keeps the connection
          // open after the last step has been played.
          co_await self->read_frames();
        }(shared_from_this()),
        asio::detached);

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

  static asio::awaitable<void> wait_on(asio::steady_timer& timer) {
    // An expiry at the far end of the clock makes the timer a plain signal: in practice only
    // `cancel` ends the wait. The tuple form delivers that cancellation as a value and not as an
    // exception.
    timer.expires_at(clock::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> read_frames() {
    beast::flat_buffer buffer;
    for (;;) {
      // Checked again after each wake-up, because `finish` cancels the same signal as the steps
      // that resume reading.
      while (!m_reading && !m_ended) {
        co_await wait_on(m_reading_signal);
      }
      if (m_ended) {
        co_return;
      }
      // A read that is pending when reading is switched off still completes, so one more message
      // can be recorded after the switch.
      auto [ec, read] = co_await m_ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)read;
      if (ec) {
        finish();
        co_return;
      }
      ws_received_frame frame;
      frame.kind = m_ws.got_text() ? ws_frame_kind::text : ws_frame_kind::binary;
      frame.payload = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the one just handled.
      buffer.consume(buffer.size());
      if (frame.kind == ws_frame_kind::text) {
        note_request_id(frame.payload);
      }
      // The request id is noted and the observer called before `record` wakes anyone. A step
      // waiting for this frame can therefore echo its id, and a test woken by it knows that the
      // observer has returned.
      observe(frame);
      record(std::move(frame));
    }
  }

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
        // For a close the payload is the reason text alone, so the code comes from the stream. A
        // close sent without a code leaves `close_code` unset.
        if (m_ws.reason().code != websocket::close_code::none) {
          frame.close_code = static_cast<std::uint16_t>(m_ws.reason().code);
        }
        // Tells the send_close step that this close is already recorded, so that it is not listed
        // twice.
        m_client_close_recorded = true;
        break;
    }
    record(std::move(frame));
  }

  void observe(const ws_received_frame& frame) {
    if (!m_state->on_message) {
      return;
    }
    // An exception that escaped would end `read_frames` before it could call `finish`, and the
    // connection would not be marked as ended. It becomes a script error and reading goes on.
    try {
      m_state->on_message(m_index, frame);
    } catch (const std::exception& e) {
      record_error(std::string("message observer threw: ") + e.what());
    } catch (...) {
      record_error("message observer threw");
    }
  }

  void record(ws_received_frame frame) {
    // Set after the observer has run, so the observer sees the frame before it has this time.
    frame.received_at = std::chrono::steady_clock::now();
    // Counts frames of each kind, control frames included, and wait_frames steps compare against
    // this total.
    ++m_frames;
    m_state->book.update(m_index,
                         [&](ws_recorded_connection& c) { c.frames.push_back(std::move(frame)); });
    m_frame_signal.cancel();
  }

  void record_error(std::string text) {
    m_state->book.update(
        m_index, [&](ws_recorded_connection& c) { c.script_errors.push_back(std::move(text)); });
  }

  void finish() {
    // The reader, a close step and a drop can all arrive here for one connection; only the first
    // call has an effect.
    if (m_ended) {
      return;
    }
    // Set before the signals are cancelled, so each coroutine they wake sees the end. m_timer is
    // left alone: a pause or stall runs out its time, and the step loop then stops.
    m_ended = true;
    m_state->book.update(m_index, [](ws_recorded_connection& c) { c.ended = true; });
    m_frame_signal.cancel();
    m_reading_signal.cancel();
    m_release_signal.cancel();
  }

  void drop_now() {
    error_code ignored;
    // Goes to the TCP socket beneath WebSocket and TLS, so the client gets neither a close frame
    // nor a TLS shutdown. A pending read fails, and its own `finish` then does nothing.
    auto& socket = beast::get_lowest_layer(m_ws).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    finish();
  }

  asio::awaitable<bool> checked(error_code ec, const char* step) {
    if (ec) {
      // The text lands in the connection's script errors, and the false result ends the script, so
      // no later step is played.
      record_error(std::string(step) + " failed: " + ec.message());
      co_return false;
    }
    co_return true;
  }

  // Keeps the "requestId" of a text message for `k_echo_request_id`.
  void note_request_id(const std::string& payload) {
    // A plain text search, not a JSON parse: {"requestId":"abc"} gives abc. With a space after the
    // colon nothing matches and the previous id is kept.
    constexpr std::string_view k_key = R"("requestId":")";
    const auto at = payload.find(k_key);
    if (at == std::string::npos) {
      return;
    }
    const auto start = at + k_key.size();
    const auto end = payload.find('"', start);
    if (end != std::string::npos) {
      m_last_request_id = payload.substr(start, end - start);
    }
  }

  std::string with_request_id(std::string payload) const {
    // The search resumes behind the inserted id, so an id that itself contained the placeholder
    // could not cause an endless loop. With id "r-7" put in at 10, the next search starts at 13.
    for (auto at = payload.find(k_echo_request_id); at != std::string::npos;
         at = payload.find(k_echo_request_id, at + m_last_request_id.size())) {
      payload.replace(at, k_echo_request_id.size(), m_last_request_id);
    }
    return payload;
  }

  asio::awaitable<bool> play(const ws_step::send_text& step) {
    m_ws.text(true);
    // A named local, because the write only refers to these bytes and they must outlive its
    // suspension.
    const std::string payload = with_request_id(step.payload);
    auto [ec, n] =
        co_await m_ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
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

  asio::awaitable<bool> play(const ws_step::send_ping& step) {
    // The protocol limits the payload of a control frame to 125 bytes, so longer step payloads do
    // not fit; the same holds for a pong.
    auto [ec] = co_await m_ws.async_ping(websocket::ping_data(step.payload),
                                         asio::as_tuple(asio::use_awaitable));
    co_return co_await checked(ec, "send_ping");
  }

  asio::awaitable<bool> play(const ws_step::send_pong& step) {
    auto [ec] = co_await m_ws.async_pong(websocket::ping_data(step.payload),
                                         asio::as_tuple(asio::use_awaitable));
    co_return co_await checked(ec, "send_pong");
  }

  asio::awaitable<bool> play(const ws_step::send_close& step) {
    websocket::close_reason reason;
    // Without a code the close frame goes out empty and the step's reason text is not used, since
    // the protocol allows a reason only after a code.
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
    // The connection counts as ended even if the closing handshake failed, and the steps after a
    // close are not played.
    finish();
    co_return false;
  }

  asio::awaitable<bool> play(const ws_step::send_raw& step) {
    // Writes below the WebSocket layer, so the bytes get no frame header or masking and can form a
    // broken frame. Under TLS they are still encrypted.
    auto [ec, n] = co_await asio::async_write(m_ws.next_layer(), asio::buffer(step.bytes),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return co_await checked(ec, "send_raw");
  }

  asio::awaitable<bool> play(const ws_step::drop&) {
    drop_now();
    co_return false;
  }

  asio::awaitable<bool> play(const ws_step::stall& step) {
    m_reading = false;
    m_timer.expires_after(step.duration);
    co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Reading is on after a stall even if an earlier stop_reading had switched it off.
    m_reading = true;
    m_reading_signal.cancel();
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::pause& step) {
    // Unlike a stall, this leaves the reader running, so frames are still recorded in the
    // meantime.
    m_timer.expires_after(step.duration);
    co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::wait_frames& step) {
    const auto deadline = clock::now() + step.timeout;
    // The count is a total since the connection began, not since this step. After waiting for 1
    // frame, waiting for the next one takes a count of 2.
    while (m_frames < step.count) {
      if (m_ended || clock::now() >= deadline) {
        record_error("wait_frames(" + std::to_string(step.count) + ") ended with " +
                     std::to_string(m_frames) + " frames" +
                     (m_ended ? " (connection ended)" : " (timed out)"));
        co_return false;
      }
      // No frame can slip in between the check and this wait, since both run on the server thread
      // without a suspension between them. The wait ends at the deadline or when `record` or
      // `finish` cancels it.
      m_frame_signal.expires_at(deadline);
      co_await m_frame_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::hold& step) {
    // The test thread cannot wake this thread's timers, so the hold looks every millisecond.
    const auto deadline = clock::now() + step.timeout;
    for (;;) {
      int releases = m_state->releases.load();
      // Takes one release without going below zero. From 2 the exchange stores 1 and `releases`
      // stays 2, so the step goes on; at 0 nothing is exchanged. A failed exchange reloads the
      // value and tries again.
      while (releases > 0 && !m_state->releases.compare_exchange_weak(releases, releases - 1)) {}
      if (releases > 0) {
        co_return true;
      }
      if (m_ended || clock::now() >= deadline) {
        record_error(m_ended ? "hold ended with the connection" : "hold timed out");
        co_return false;
      }
      m_timer.expires_after(std::chrono::milliseconds(1));
      co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<bool> play(const ws_step::wait_release& step) {
    const auto deadline = clock::now() + step.timeout;
    // The release is tried before the deadline, so one given earlier lets the step pass at once,
    // even with a timeout of zero.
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
    // No signal is needed, because the reader looks at this flag before it starts its next read.
    m_reading = false;
    co_return true;
  }

  asio::awaitable<bool> play(const ws_step::resume_reading&) {
    m_reading = true;
    m_reading_signal.cancel();
    co_return true;
  }

  // The false argument leaves out the compression extension, so it is not negotiated with the
  // client.
  websocket::stream<server_stream, false> m_ws;
  std::shared_ptr<provider_state> m_state;
  std::size_t m_index;
  // These three timers serve as condition variables: a coroutine waits on one, and a cancel wakes
  // it to check its condition again. m_timer below measures real durations.
  asio::steady_timer m_frame_signal;
  asio::steady_timer m_reading_signal;
  asio::steady_timer m_release_signal;
  asio::steady_timer m_timer;
  std::size_t m_frames = 0;
  std::string m_last_request_id;  // for k_echo_request_id
  bool m_reading = true;
  bool m_ended = false;
  bool m_client_close_recorded = false;
};

// Serves one accepted connection: reads the upgrade request, then serves it.
asio::awaitable<void> serve_upgrade(server_stream stream, std::shared_ptr<provider_state> state) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // Bounds the wait for a client that connects and sends no complete request.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  auto [ec, n] =
      co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // Nothing is recorded for such a socket, so `connection_count` counts upgrade requests that were
  // read and not accepted sockets.
  if (ec) {
    co_return;
  }
  // The WebSocket stream has timeouts of its own; a deadline left on the layer below would cut the
  // connection in the middle of a script.
  beast::get_lowest_layer(stream).expires_never();
  co_await serve_provider_request(std::move(stream), std::move(request), std::move(state));
}

}  // namespace

// Records the connection and plays its script: a refusal, or the upgrade and its steps.
asio::awaitable<void> serve_provider_request(server_stream stream,
                                             http::request<http::string_body> request,
                                             std::shared_ptr<fake_provider::shared_state> state) {
  ws_recorded_connection connection;
  connection.target = std::string(request.target());
  connection.headers = recorded_headers(request);
  // Recorded before anything is answered, so a refused connection also gets an index and counts in
  // `wait_for_connections`. Later updates of this connection use that index.
  auto [index, taken] = state->book.record_and_take(std::move(connection));
  ws_connection_script script = std::move(taken).value_or(ws_connection_script{});

  if (script.refuse_status) {
    http::response<http::string_body> response{static_cast<http::status>(*script.refuse_status),
                                               11};
    response.set(http::field::content_type, "text/plain");
    response.body() = script.refuse_body;
    response.keep_alive(false);
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    auto [write_ec, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)write_ec;
    (void)written;
    // Closes only the sending side, so the client can read the whole response and then meets the
    // end of the stream.
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                      ignored);
    // Marked even when the write failed, so `wait_for_end` does not hang on a refusal.
    state->book.update(index, [](ws_recorded_connection& c) { c.ended = true; });
    co_return;
  }

  auto session = std::make_shared<provider_session>(std::move(stream), state, index);
  co_await session->run(std::move(request), std::move(script.steps));
}

std::optional<std::string> ws_recorded_connection::header(std::string_view name) const {
  return find_header(headers, name);
}

std::size_t ws_recorded_connection::count(ws_frame_kind kind) const {
  std::size_t n = 0;
  for (const auto& frame : frames) {
    n += frame.kind == kind ? 1 : 0;
  }
  return n;
}

fake_provider::fake_provider(fake_provider_options options)
    : m_state(std::make_shared<shared_state>()), m_server(options.tls_identity) {
  // Must come before `serve_streams`, since sessions read the observer without a lock.
  m_state->on_message = std::move(options.on_message);
  serve_streams(m_server, [state = m_state](server_stream stream) {
    return serve_upgrade(std::move(stream), state);
  });
}

fake_provider::fake_provider(const pem_identity& tls_identity)
    : fake_provider(fake_provider_options{.tls_identity = tls_identity, .on_message = {}}) {}

fake_provider::~fake_provider() {
  m_server.stop();
}

std::uint16_t fake_provider::port() const noexcept {
  return m_server.port();
}

std::string fake_provider::url(std::string_view path) const {
  return m_server.url("ws", "wss", path);
}

void fake_provider::add_script(ws_connection_script script) {
  m_state->book.add_script(std::move(script));
}

void fake_provider::add_script(std::vector<ws_script_step> steps) {
  ws_connection_script script;
  script.steps = std::move(steps);
  add_script(std::move(script));
}

void fake_provider::add_refusal(unsigned status, std::string body) {
  ws_connection_script script;
  script.refuse_status = status;
  script.refuse_body = std::move(body);
  add_script(std::move(script));
}

void fake_provider::set_receive_buffer_size(int bytes) {
  m_server.set_receive_buffer_size(bytes);
}

void fake_provider::release() {
  // Releases add up: two calls made in advance let two hold steps pass. Nothing is woken; a
  // waiting hold finds the count at its next look.
  m_state->releases.fetch_add(1);
}

std::size_t fake_provider::connection_count() const {
  return m_state->book.record_count();
}

bool fake_provider::wait_for_connections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  return m_state->book.wait(timeout,
                            [&](const auto& connections) { return connections.size() >= count; });
}

ws_recorded_connection fake_provider::connection(std::size_t index) const {
  return m_state->book.record(index);
}

bool fake_provider::wait_for_frames(std::size_t index, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  return m_state->book.wait(timeout, [&](const auto& connections) {
    // The index is tested first, so a connection that has not arrived yet means "keep waiting" and
    // not an access out of range.
    return index < connections.size() && connections[index].frames.size() >= count;
  });
}

bool fake_provider::wait_for_end(std::size_t index, std::chrono::milliseconds timeout) const {
  return m_state->book.wait(timeout, [&](const auto& connections) {
    // Becomes true through a close, a drop, a read error or a refusal. Playing the last step does
    // not set it, as the reader still holds the connection open.
    return index < connections.size() && connections[index].ended;
  });
}

void fake_provider::release(std::size_t index) {
  // Serves the wait_release steps of this one connection; hold steps look only at the count raised
  // by the overload without an index.
  m_state->release(index);
}

}  // namespace quillora::testing
