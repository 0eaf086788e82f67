#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testing/io_thread_pool.hpp"

namespace quillora::net::testing_support {

// The client side of a test: a multi-threaded pool, as in the program.
class client_fixture {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op,
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), timeout);
  }

  boost::asio::any_io_executor executor() { return m_pool.executor(); }

  quillora::testing::io_thread_pool m_pool{4};
};

// A local port on which nothing listens (it was open a moment ago).
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// A local port that takes connections and never answers: the system completes each connection
// into the listen queue, and nobody accepts or reads it.
class silent_server {
 public:
  [[nodiscard]] std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

 private:
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor{
      m_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
};

// A local port whose listen queue is full: it holds one connection (made here) that nobody
// accepts, and the system drops the handshake of every later one, so a client's connect to it
// stays pending until its deadline or its close.
class full_listener {
 public:
  full_listener() {
    const boost::asio::ip::tcp::endpoint any_port(boost::asio::ip::address_v4::loopback(), 0);
    m_acceptor.open(any_port.protocol());
    m_acceptor.bind(any_port);
    m_acceptor.listen(0);
    m_filler.connect(m_acceptor.local_endpoint());
  }

  [[nodiscard]] std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

 private:
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor{m_io};
  boost::asio::ip::tcp::socket m_filler{m_io};
};

}  // namespace quillora::net::testing_support
