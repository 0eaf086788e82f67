// The WebSocket client's handshake keys and frame masks: fresh for every handshake and every
// frame, as RFC 6455 asks (section 4.1 for the key, 5.3 and 10.3 for the masks).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/url.hpp>

#include "backend/net/tests/net_test_support.hpp"
#include "backend/net/websocket_connection.hpp"
#include "testing/fake_provider.hpp"
#include "testing/local_server.hpp"
#include "testing/polling.hpp"

namespace quillora::net::testing_support {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr int k_handshakes = 1000;

class WebSocketRandomnessTest : public ::testing::Test, public client_fixture {
 protected:
  std::shared_ptr<websocket_connection> connect_to(const std::string& url) {
    auto connected = run(websocket_connection::connect(executor(), boost::urls::url(url), {}));
    EXPECT_TRUE(connected) << connected.error();
    return connected ? *connected : nullptr;
  }
};

TEST_F(WebSocketRandomnessTest, EveryHandshakeCarriesAFreshKey) {
  quillora::testing::fake_provider provider;
  for (int i = 0; i < k_handshakes; ++i) {
    ASSERT_TRUE(connect_to(provider.url("/")));
  }
  ASSERT_TRUE(provider.wait_for_connections(k_handshakes, milliseconds(5000)));
  std::set<std::string> keys;
  for (int i = 0; i < k_handshakes; ++i) {
    const auto key = provider.connection(i).header("Sec-WebSocket-Key");
    ASSERT_TRUE(key) << i;
    EXPECT_EQ(key->size(), 24u) << *key;  // 16 bytes in base64
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(k_handshakes));
}

// A server that completes the upgrade with Beast and then reads the first frame's header off the
// socket as it is, to record its masking key.
class mask_recorder {
 public:
  mask_recorder() {
    m_server.start([this](asio::ip::tcp::socket socket) {
      asio::co_spawn(m_server.executor(), serve(std::move(socket)), asio::detached);
    });
  }
  ~mask_recorder() { m_server.stop(); }

  [[nodiscard]] std::string url() const { return m_server.url("ws", "wss", "/"); }

  [[nodiscard]] std::vector<std::array<std::uint8_t, 4>> masks() const {
    std::lock_guard lock(m_mutex);
    return m_masks;
  }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    namespace websocket = boost::beast::websocket;
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    auto [accept_ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      co_return;
    }
    // The client sends its frame only after the 101, so none of it sits in Beast's buffer.
    // The one-byte text frame: opcode byte, masked length byte, the four key bytes, the byte.
    std::array<std::uint8_t, 7> head{};
    auto [read_ec, n] = co_await asio::async_read(ws.next_layer(), asio::buffer(head),
                                                  asio::as_tuple(asio::use_awaitable));
    if (read_ec || n != head.size() || (head[1] & 0x80) == 0) {
      co_return;
    }
    {
      std::lock_guard lock(m_mutex);
      m_masks.push_back({head[2], head[3], head[4], head[5]});
    }
    // Served until the client goes, so that the client's next connection is not met by a reset.
    std::array<std::uint8_t, 64> rest{};
    for (;;) {
      auto [ec, got] = co_await ws.next_layer().async_read_some(
          asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      (void)got;
      if (ec) {
        co_return;
      }
    }
  }

  mutable std::mutex m_mutex;
  std::vector<std::array<std::uint8_t, 4>> m_masks;  // guarded by m_mutex
  quillora::testing::local_server m_server{std::nullopt};
};

TEST_F(WebSocketRandomnessTest, FirstFramesOfManyConnectionsHaveDistinctMasks) {
  mask_recorder recorder;
  for (int i = 0; i < k_handshakes; ++i) {
    auto connection = connect_to(recorder.url());
    ASSERT_TRUE(connection);
    auto written = run(connection->write_text("x"));
    ASSERT_TRUE(written) << written.error() << " at " << i;
  }
  ASSERT_TRUE(quillora::testing::poll_until(
      milliseconds(10000), [&] { return recorder.masks().size() >= k_handshakes; }));
  const auto masks = recorder.masks();
  const std::set<std::array<std::uint8_t, 4>> distinct(masks.begin(), masks.end());
  // 1000 draws from 2^32 values collide with a chance of about one in 8600.
  EXPECT_GE(distinct.size(), masks.size() - 1);
}

}  // namespace
}  // namespace quillora::net::testing_support
