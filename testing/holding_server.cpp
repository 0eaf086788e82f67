/*
 * Runs an accept loop and a bounded read loop per connection on a single thread, and writes
 * nothing back. accept_next() and read_more() start their next step from their own completion
 * handlers and pass what arrived to add(). There the counts change under the mutex and wake the
 * wait methods, which run on the test's threads.
 */
#include "testing/holding_server.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

namespace quillora::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

holding_server::holding_server(std::size_t read_limit)
    : m_read_limit(read_limit),
      m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      m_scratch(4096) {
  // Read before the thread starts, so port() needs no lock.
  m_port = m_acceptor.local_endpoint().port();
  asio::post(m_io, [this] { accept_next(); });
  m_thread = std::thread([this] {
    // Keeps run() from returning when no accept or read is pending; stop() still ends it.
    auto work = asio::make_work_guard(m_io);
    m_io.run();
  });
}

holding_server::~holding_server() {
  // The thread is joined before the sockets are cleared, because its handlers use m_sockets
  // without a lock.
  m_io.stop();
  m_thread.join();
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
  m_sockets.clear();
}

void holding_server::accept_next() {
  m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) {
      return;
    }
    if (!ec) {
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      m_sockets.push_back(held);
      add(1, 0);
      read_more(held, 0);
    }
    accept_next();
  });
}

void holding_server::read_more(std::shared_ptr<tcp::socket> socket, std::size_t taken) {
  if (taken >= m_read_limit) {
    return;
  }
  // With a limit of 5000 the first read asks for 4096 bytes and, if all of them come, the next
  // asks for 904. Connections can share m_scratch because its contents are never looked at.
  const std::size_t room = std::min(m_scratch.size(), m_read_limit - taken);
  socket->async_read_some(asio::buffer(m_scratch.data(), room),
                          [this, socket, taken](boost::system::error_code ec, std::size_t n) {
                            if (ec) {
                              return;
                            }
                            add(0, n);
                            read_more(socket, taken + n);
                          });
}

void holding_server::add(std::size_t connections, std::size_t bytes) {
  std::lock_guard lock(m_mutex);
  m_connections += connections;
  m_bytes += bytes;
  m_changed.notify_all();
}

std::size_t holding_server::connection_count() const {
  std::lock_guard lock(m_mutex);
  return m_connections;
}

bool holding_server::wait_for_connections(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The counts only grow, so a target reached before the call returns true at once.
  return m_changed.wait_for(lock, timeout, [&] { return m_connections >= count; });
}

bool holding_server::wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_bytes >= count; });
}

}  // namespace quillora::testing
