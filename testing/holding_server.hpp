#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillora::testing {

// A TCP server on 127.0.0.1 (port chosen by the system) that takes every connection and never
// answers: it reads at most `read_limit` bytes of each (none by default) and then holds the
// connection open, unread, until the server goes. A test learns from it in which phase a client
// waits: accepted means the TCP connection is made; bytes read mean the client has sent them
// (the start of a TLS handshake, the start of a request).
//
// One thread of its own; the counts are thread-safe and the waits bounded (false on timeout).
class holding_server {
 public:
  explicit holding_server(std::size_t read_limit = 0);
  ~holding_server();
  holding_server(const holding_server&) = delete;
  holding_server& operator=(const holding_server&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }

  [[nodiscard]] std::size_t connection_count() const;
  [[nodiscard]] bool wait_for_connections(std::size_t count,
                                          std::chrono::milliseconds timeout) const;
  // All connections together have brought at least `count` bytes.
  [[nodiscard]] bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void accept_next();
  void read_more(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::size_t taken);
  void add(std::size_t connections, std::size_t bytes);

  std::size_t m_read_limit;
  boost::asio::io_context m_io{1};
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;
  // Server thread only; cleared after the thread has stopped, before the io_context goes.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> m_sockets;
  std::vector<char> m_scratch;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::size_t m_connections = 0;  // guarded by m_mutex
  std::size_t m_bytes = 0;        // guarded by m_mutex

  std::thread m_thread;
};

}  // namespace quillora::testing
