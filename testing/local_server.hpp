#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "testing/test_certificates.hpp"

namespace quillora::testing {

// The listening part shared by the fake servers: 127.0.0.1, a port chosen by the system, and one
// thread of its own running a private io_context, so the fakes need no locking among their own
// handlers. With an identity, the fake speaks TLS with it.
class local_server {
 public:
  explicit local_server(std::optional<pem_identity> tls_identity);
  ~local_server();
  local_server(const local_server&) = delete;
  local_server& operator=(const local_server&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
  [[nodiscard]] bool uses_tls() const noexcept { return m_tls != nullptr; }
  [[nodiscard]] boost::asio::ssl::context& tls_context() { return *m_tls; }
  [[nodiscard]] boost::asio::io_context::executor_type executor() { return m_io->get_executor(); }

  // "<plain_scheme>://127.0.0.1:<port><path>", or "<tls_scheme>://localhost:<port><path>" under
  // TLS (the name the test certificate holds).
  [[nodiscard]] std::string url(std::string_view plain_scheme, std::string_view tls_scheme,
                                std::string_view path) const;

  // Shrinks the receive buffer of every connection accepted from now on (SO_RCVBUF, set on the
  // listening socket), so that a peer that stops reading fills it soon. Thread-safe: it runs on
  // the server thread and returns once it has.
  void set_receive_buffer_size(int bytes);

  // Starts accepting; every accepted socket is handed to `on_accept` on the server thread.
  void start(std::function<void(boost::asio::ip::tcp::socket)> on_accept);

  // Stops the thread at once and destroys every pending operation of the fake (so stalls and
  // waits end too). Idempotent; the destructor calls it.
  void stop() noexcept;

 private:
  std::unique_ptr<boost::asio::io_context> m_io;
  std::unique_ptr<boost::asio::ssl::context> m_tls;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

}  // namespace quillora::testing
