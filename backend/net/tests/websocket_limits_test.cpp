// The WebSocket client's bounds on a peer that misbehaves: a peer that stops reading our frames,
// and a server that refuses the upgrade with a body that is huge, endless or never comes.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/url.hpp>

#include "backend/net/tests/net_test_support.hpp"
#include "backend/net/websocket_connection.hpp"
#include "testing/fake_provider.hpp"
#include "testing/local_server.hpp"

namespace quillora::net::testing_support {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using connection_ptr = std::shared_ptr<websocket_connection>;
using write_result = boost::system::result<void, net_error>;
using kind = websocket_event_kind;
namespace step = quillora::testing::ws_step;

// Generous upper bounds for what must end well before them.
constexpr seconds k_prompt{5};
constexpr seconds k_generous{20};

template <class T>
bool ready_within(std::future<T>& future, std::chrono::steady_clock::duration limit) {
  return future.wait_for(limit) == std::future_status::ready;
}

class WebSocketWriteDeadlineTest : public ::testing::Test, public client_fixture {
 protected:
  // A provider that takes the upgrade and then reads nothing, with a small receive buffer so
  // that our frames soon fill both sides' buffers.
  WebSocketWriteDeadlineTest() {
    m_provider.set_receive_buffer_size(16 * 1024);
    m_provider.add_script({step::stop_reading{}});
  }

  connection_ptr connect(websocket_options options) {
    auto connected = run(websocket_connection::connect(
        executor(), boost::urls::url(m_provider.url("/")), {}, std::move(options)));
    EXPECT_TRUE(connected) << connected.error();
    return connected ? *connected : nullptr;
  }

  quillora::testing::fake_provider m_provider;
};

// What the writer saw: how many frames went out, and the write that failed and how long it took.
struct stuck_writes {
  int written = 0;
  std::optional<net_error> failure;
  std::chrono::steady_clock::duration failed_after{};
};

asio::awaitable<stuck_writes> write_until_failure(connection_ptr connection, int limit) {
  stuck_writes seen;
  for (; seen.written < limit; ++seen.written) {
    const auto started = std::chrono::steady_clock::now();
    auto written = co_await connection->write_binary(std::vector<std::uint8_t>(256 * 1024, 0x5a));
    if (!written) {
      seen.failure = written.error();
      seen.failed_after = std::chrono::steady_clock::now() - started;
      break;
    }
  }
  co_return seen;
}

TEST_F(WebSocketWriteDeadlineTest, WriteToAPeerThatStopsReadingFailsAtItsDeadline) {
  websocket_options options;
  options.write_timeout = milliseconds(500);
  auto connection = connect(options);
  ASSERT_TRUE(connection);

  // 1000 frames of 256 KiB are far more than the buffers of both sides hold.
  auto writes =
      quillora::testing::start_awaitable(executor(), write_until_failure(connection, 1000));
  if (!ready_within(writes, k_generous)) {
    connection->abort();
    writes.wait();
    FAIL() << "a write to a peer that reads nothing never ended";
  }
  const stuck_writes seen = writes.get();
  ASSERT_TRUE(seen.failure) << seen.written << " frames written";
  EXPECT_EQ(seen.failure->kind, net_error_kind::timeout) << *seen.failure;
  EXPECT_EQ(seen.failure->message, "Writing to 127.0.0.1 did not finish within 500 ms");
  EXPECT_GE(seen.failed_after, milliseconds(500));
  EXPECT_LT(seen.failed_after, k_prompt);

  // The connection is dropped: the reader learns why, and later writes fail at once.
  websocket_event failed = run(connection->read());
  ASSERT_EQ(failed.kind, kind::error);
  EXPECT_EQ(failed.error->kind, net_error_kind::timeout) << *failed.error;
  websocket_event end = run(connection->read());
  EXPECT_EQ(end.kind, kind::end_of_stream);
  EXPECT_FALSE(end.clean);
  auto late = run(connection->write_text("late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, net_error_kind::closed);
}

TEST_F(WebSocketWriteDeadlineTest, CloseQueuedBehindAStuckWriteEndsWithinTheCloseLimit) {
  websocket_options options;  // the default write deadline, 10 s
  options.close_timeout = milliseconds(300);
  auto connection = connect(options);
  ASSERT_TRUE(connection);

  // One frame larger than every buffer on the way, then the Close behind it. Both start from one
  // strand, so the frame is queued first.
  auto strand = asio::make_strand(executor());
  auto big = quillora::testing::start_awaitable(
      strand, connection->write_binary(std::vector<std::uint8_t>(64 * 1024 * 1024, 0x42)));
  const auto started = std::chrono::steady_clock::now();
  auto close = quillora::testing::start_awaitable(strand, connection->write_close());

  if (!ready_within(close, k_generous)) {
    connection->abort();
    close.wait();
    big.wait();
    FAIL() << "write_close waited behind a stuck write without limit";
  }
  const auto took = std::chrono::steady_clock::now() - started;
  const write_result closed = close.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, net_error_kind::timeout) << closed.error();
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, k_prompt);

  // The close limit dropped the connection, which ends the stuck write as well.
  ASSERT_TRUE(ready_within(big, k_prompt));
  const write_result stuck = big.get();
  ASSERT_FALSE(stuck);
  websocket_event failed = run(connection->read());
  ASSERT_EQ(failed.kind, kind::error);
  EXPECT_EQ(failed.error->kind, net_error_kind::timeout) << *failed.error;
  EXPECT_EQ(run(connection->read()).kind, kind::end_of_stream);
}

// --- one deadline watch for all writes -------------------------------------------------

// A provider that takes the upgrade and reads nothing until the test releases it.
class WebSocketWriteWatchTest : public ::testing::Test, public client_fixture {
 protected:
  WebSocketWriteWatchTest() { m_provider.set_receive_buffer_size(16 * 1024); }

  quillora::testing::fake_provider m_provider;
};

// The watch armed for a write that has long settled fires while a later write is still going
// out within its own deadline: it waits on to that deadline instead of dropping the connection.
TEST_F(WebSocketWriteWatchTest, WatchArmedForASettledWriteSparesALaterWriteWithinItsDeadline) {
  m_provider.add_script({step::stop_reading{}, step::wait_release{}, step::resume_reading{}});
  websocket_options options;
  // Long enough that the big frame, masked byte by byte, goes out within the second write's
  // deadline once the provider reads again, even under ThreadSanitizer on a busy machine.
  options.write_timeout = milliseconds(8000);
  auto connected = run(websocket_connection::connect(
      executor(), boost::urls::url(m_provider.url("/")), {}, options));
  ASSERT_TRUE(connected) << connected.error();
  auto connection = *connected;

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(connection->write_text("first")));  // the watch is armed for 8000 ms
  std::this_thread::sleep_until(started + milliseconds(7500));
  // Larger than every buffer on the way: it goes out only once the provider reads again.
  auto big = quillora::testing::start_awaitable(
      executor(), connection->write_binary(std::vector<std::uint8_t>(16 * 1024 * 1024, 0x42)));
  // Past the first write's deadline, well before the second's (15500 ms).
  std::this_thread::sleep_until(started + milliseconds(8300));
  ASSERT_FALSE(ready_within(big, milliseconds(0))) << "the frame went out while nobody read";
  EXPECT_FALSE(m_provider.connection(0).ended) << "the first write's deadline dropped the second";

  m_provider.release(0);
  ASSERT_TRUE(ready_within(big, k_generous));
  const write_result written = big.get();
  EXPECT_TRUE(written) << written.error();
  EXPECT_TRUE(run(connection->write_text("after")));
  EXPECT_TRUE(m_provider.wait_for_frames(0, 3, milliseconds(k_prompt)));
  EXPECT_TRUE(run(connection->write_close()));
}

// Many writes, each settled, and then the closing handshake: once the connection has ended no
// timer of it is left, although the caller still holds it, so an io_context that only it used
// runs out of work at once, not when the last write's deadline would have passed.
TEST_F(WebSocketWriteWatchTest, NoTimerOutlivesTheWritesOfAnEndedConnection) {
  boost::asio::io_context io;
  connection_ptr held;
  auto session = [](boost::asio::any_io_executor on, std::string url,
                    connection_ptr& keep) -> asio::awaitable<bool> {
    websocket_options options;
    options.write_timeout = std::chrono::duration_cast<milliseconds>(k_generous);
    options.close_timeout = options.write_timeout;
    auto connected = co_await websocket_connection::connect(on, boost::urls::url(url), {}, options);
    if (!connected) {
      co_return false;
    }
    keep = *connected;
    for (int i = 0; i < 200; ++i) {
      if (!co_await keep->write_text("frame " + std::to_string(i))) {
        co_return false;
      }
    }
    if (!co_await keep->write_close()) {
      co_return false;
    }
    for (;;) {
      const websocket_event event = co_await keep->read();
      if (event.kind == kind::end_of_stream) {
        co_return event.clean;
      }
    }
  };
  auto clean = quillora::testing::start_awaitable(
      io.get_executor(), session(io.get_executor(), m_provider.url("/"), held));
  auto ran = std::async(std::launch::async, [&io] { io.run(); });
  if (!ready_within(ran, k_prompt)) {
    io.stop();
    ran.wait();
    FAIL() << "the io_context still had work after the connection ended";
  }
  ASSERT_TRUE(ready_within(clean, milliseconds(0)));
  EXPECT_TRUE(clean.get());
  EXPECT_TRUE(held);
  EXPECT_TRUE(m_provider.wait_for_end(0, milliseconds(k_prompt)));
}

// --- refused upgrades -------------------------------------------------------------------

// How a refusing server goes on after the head of its answer.
enum class refusal_body {
  endless_with_length,  // a Content-Length far beyond any limit, and bytes without end
  endless_chunked,      // chunk after chunk, without end
  promised_never_sent,  // a small Content-Length, and then nothing at all
};

// A server that reads the upgrade request and answers 403 with a head of its own making.
class refusing_server {
 public:
  explicit refusing_server(refusal_body body) : m_body(body) {
    m_server.start([this](asio::ip::tcp::socket socket) {
      asio::co_spawn(m_server.executor(), serve(std::move(socket)), asio::detached);
    });
  }
  ~refusing_server() { m_server.stop(); }

  [[nodiscard]] std::string url() const { return m_server.url("ws", "wss", "/"); }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    asio::streambuf request;
    auto [read_ec, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (read_ec) {
      co_return;
    }
    std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n";
    switch (m_body) {
      case refusal_body::endless_with_length:
        head += "Content-Length: 1000000000\r\n\r\n";
        break;
      case refusal_body::endless_chunked:
        head += "Transfer-Encoding: chunked\r\n\r\n";
        break;
      case refusal_body::promised_never_sent:
        head += "Content-Length: 1000\r\n\r\n";
        break;
    }
    if (!co_await send(socket, head)) {
      co_return;
    }
    if (m_body == refusal_body::promised_never_sent) {
      // Holds the connection open until the client goes.
      char byte = 0;
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    const std::string piece = m_body == refusal_body::endless_chunked
                                  ? "4000\r\n" + std::string(0x4000, 'c') + "\r\n"
                                  : std::string(64 * 1024, 'b');
    // Until the client goes (the write fails) or the server stops.
    while (co_await send(socket, piece)) {}
  }

  static asio::awaitable<bool> send(asio::ip::tcp::socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  refusal_body m_body;
  quillora::testing::local_server m_server{std::nullopt};
};

class WebSocketRefusalTest : public ::testing::Test, public client_fixture {
 protected:
  boost::system::result<connection_ptr, net_error> connect_to(const std::string& url) {
    websocket_options options;
    options.connect_timeout = milliseconds(20000);
    return run(websocket_connection::connect(executor(), boost::urls::url(url), {}, options));
  }

  static void expect_forbidden(const boost::system::result<connection_ptr, net_error>& connected) {
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, net_error_kind::handshake_refused) << connected.error();
    EXPECT_EQ(connected.error().http_status, 403u);
    EXPECT_EQ(connected.error().message, "WebSocket handshake refused: HTTP 403 Forbidden");
  }
};

TEST_F(WebSocketRefusalTest, RefusalIsToldWhenItsHeadArrivesWhateverTheBodyDoes) {
  for (const refusal_body body : {refusal_body::endless_with_length, refusal_body::endless_chunked,
                                  refusal_body::promised_never_sent}) {
    SCOPED_TRACE(static_cast<int>(body));
    refusing_server server(body);
    const auto started = std::chrono::steady_clock::now();
    auto connected = connect_to(server.url());
    // Well before the connect deadline of 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, k_prompt);
    expect_forbidden(connected);
  }
}

TEST_F(WebSocketRefusalTest, RefusalWithABodyOverEightMebibytesKeepsItsStatus) {
  quillora::testing::fake_provider provider;
  provider.add_refusal(403, std::string(9 * 1024 * 1024, 'r'));
  expect_forbidden(connect_to(provider.url("/")));
}

}  // namespace
}  // namespace quillora::net::testing_support
