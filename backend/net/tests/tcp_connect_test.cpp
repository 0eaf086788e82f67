#include "backend/net/tcp_connect.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

namespace quillora::net::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connected socket sends small writes at once: Nagle's rule is off, so a frame of audio never
// waits for the acknowledgement of the one before it.
TEST(TcpConnectTest, AConnectedSocketHasNagleOff) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket accepted(io);
  acceptor.async_accept(accepted, [](boost::system::error_code) {});

  boost::beast::tcp_stream stream(io);
  endpoint target;
  target.tls = false;
  target.host = "127.0.0.1";
  target.host_is_ip = true;
  target.port = std::to_string(acceptor.local_endpoint().port());
  auto connected = asio::co_spawn(
      io, connect_tcp(stream, target, std::chrono::steady_clock::now() + 10s), asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(connected.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(connected.get());

  asio::ip::tcp::no_delay option;
  stream.socket().get_option(option);
  EXPECT_TRUE(option.value());
}

}  // namespace
}  // namespace quillora::net::detail
