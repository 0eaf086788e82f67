// The WebSocket client's reading pump when an allocation fails inside it: wherever the n-th
// allocation on the client's threads fails while the pump reads, answers Pings and queues events,
// the connection either goes on as if nothing happened, or reports an error event and a clean
// end of stream, closes, and hangs nothing. Leaks are caught by LeakSanitizer (asan preset).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/url.hpp>

#include "backend/net/websocket_connection.hpp"
#include "testing/allocation_fault.hpp"
#include "testing/fake_provider.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::net::testing_support {
namespace {

namespace asio = boost::asio;
namespace step = quillora::testing::ws_step;
using std::chrono::milliseconds;
using kind = websocket_event_kind;

constexpr const char* k_pool_name = "ws-fault-pool";
constexpr std::size_t k_pings_before = 3;
constexpr std::size_t k_pings_after = 3;

// The client's threads, named so that only their allocations count. Like the program's own pool
// they catch what escapes a handler at their root and run on: an exception thrown inside an
// Asio or Beast operation ends up there.
class named_pool {
 public:
  explicit named_pool(unsigned threads) : m_work(asio::make_work_guard(m_io)) {
    for (unsigned i = 0; i < threads; ++i) {
      m_threads.emplace_back([this] {
        quillora::testing::name_this_thread(k_pool_name);
        for (;;) {
          try {
            m_io.run();
            return;
          } catch (...) {
            m_escaped.fetch_add(1);
          }
        }
      });
    }
  }
  ~named_pool() {
    m_work.reset();
    m_io.stop();
    for (auto& thread : m_threads) {
      thread.join();
    }
  }
  named_pool(const named_pool&) = delete;
  named_pool& operator=(const named_pool&) = delete;

  asio::any_io_executor executor() { return m_io.get_executor(); }

 private:
  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::vector<std::thread> m_threads;
  std::atomic<int> m_escaped{0};
};

class WebSocketAllocationFaultTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), milliseconds(20000));
  }

  // The events the pump queues when nothing fails, in order.
  static std::vector<std::string> expected_payloads() {
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < k_pings_before; ++i) {
      payloads.push_back("before-" + std::to_string(i) + std::string(40, 'p'));
    }
    payloads.push_back(std::string(100 * 1024, 'm'));
    for (std::size_t i = 0; i < k_pings_after; ++i) {
      payloads.push_back("after-" + std::to_string(i) + std::string(40, 'p'));
    }
    return payloads;
  }

  // One connection with the fault armed for the n-th allocation (0: unarmed) while the pump takes
  // in Pings and a message. Returns how many allocations the window counted.
  std::uint64_t play_round(std::uint64_t n) {
    const std::size_t index = m_provider.connection_count();
    std::vector<quillora::testing::ws_script_step> steps{step::hold{}};
    for (std::size_t i = 0; i < k_pings_before; ++i) {
      steps.push_back(step::send_ping{"before-" + std::to_string(i) + std::string(40, 'p')});
    }
    steps.push_back(step::send_text{std::string(100 * 1024, 'm')});
    for (std::size_t i = 0; i < k_pings_after; ++i) {
      steps.push_back(step::send_ping{"after-" + std::to_string(i) + std::string(40, 'p')});
    }
    m_provider.add_script(steps);

    websocket_options options;
    options.idle_timeout = milliseconds(60000);  // its timer is on the pump's path too
    auto connected = run(websocket_connection::connect(
        m_pool.executor(), boost::urls::url(m_provider.url("/")), {}, options));
    EXPECT_TRUE(connected) << connected.error();
    if (!connected) {
      return 0;
    }
    auto connection = *connected;

    // The window: only the pump works on the client's threads. The provider sends once the fault
    // is armed, and the window closes once Beast has answered the Pings before the message, or
    // the connection has ended.
    std::uint64_t counted = 0;
    bool fired = false;
    {
      quillora::testing::scoped_allocation_fault fault(
          n == 0 ? UINT64_MAX : n, quillora::testing::allocation_scope::named_threads, k_pool_name);
      m_provider.release();
      const bool settled = quillora::testing::poll_until(
          milliseconds(10000),
          [&] {
            const auto seen = m_provider.connection(index);
            return seen.ended ||
                   seen.count(quillora::testing::ws_frame_kind::pong) >= k_pings_before;
          },
          milliseconds(1));
      counted = quillora::testing::allocation_fault::counted();
      fired = quillora::testing::allocation_fault::fired();
      EXPECT_TRUE(settled) << "n = " << n << ": the pump neither answered nor ended";
    }

    // Every event is the expected one, in order, until the stream may end with an error.
    const auto payloads = expected_payloads();
    std::size_t next = 0;
    bool failed = false;
    while (next < payloads.size()) {
      websocket_event event = run(connection->read());
      if (event.kind == kind::error) {
        failed = true;
        EXPECT_TRUE(fired) << "n = " << n << ": " << *event.error;
        websocket_event end = run(connection->read());
        EXPECT_EQ(end.kind, kind::end_of_stream) << "n = " << n;
        EXPECT_FALSE(end.clean);
        break;
      }
      EXPECT_EQ(event.payload, payloads[next]) << "n = " << n;
      ++next;
    }
    if (!failed) {
      // Untouched by the fault: the closing handshake completes as usual.
      auto closed = run(connection->write_close());
      EXPECT_TRUE(closed) << "n = " << n << ": " << closed.error();
      EXPECT_EQ(run(connection->read()).kind, kind::close) << "n = " << n;
      EXPECT_TRUE(run(connection->read()).clean) << "n = " << n;
    } else {
      auto closed = run(connection->write_close());
      EXPECT_FALSE(closed) << "n = " << n;
    }
    connection.reset();
    EXPECT_TRUE(m_provider.wait_for_end(index, milliseconds(10000)))
        << "n = " << n << ": the connection stayed open";
    return counted;
  }

  quillora::testing::fake_provider m_provider;
  named_pool m_pool{4};
};

TEST_F(WebSocketAllocationFaultTest, EveryFailedAllocationInThePumpEndsTheConnectionCleanly) {
  // A round without a fault says how many allocations the window holds; then each of them fails
  // once in turn, and a few more, as the threads' timing moves them a little from run to run.
  const std::uint64_t window = play_round(0);
  ASSERT_GT(window, 0u);
  for (std::uint64_t n = 1; n <= window + 8; ++n) {
    play_round(n);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace quillora::net::testing_support
