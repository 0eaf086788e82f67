/*
 * The constructor already binds and listens, so the port and URL are known before start() launches
 * the thread. From then on accept_next() re-arms itself there, and while the thread runs, work on
 * the acceptor is posted to it instead of being locked. stop() joins the thread before it frees
 * the acceptor and the io_context. start() and set_receive_buffer_size() both dereference that
 * io_context, so neither may follow stop().
 */
#include "testing/local_server.hpp"

#include <future>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

namespace quillora::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void accept_next(tcp::acceptor& acceptor,
                 std::shared_ptr<std::function<void(tcp::socket)>> on_accept) {
  acceptor.async_accept([&acceptor, on_accept](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      return;
    }
    if (!ec) {
      (*on_accept)(std::move(socket));
    }
    // Reached after a failed accept too: such an error costs one socket, not the whole loop.
    accept_next(acceptor, on_accept);
  });
}

}  // namespace

local_server::local_server(std::optional<pem_identity> tls_identity)
    : m_io(std::make_unique<asio::io_context>(1)) {
  if (tls_identity) {
    m_tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    m_tls->use_certificate_chain(asio::buffer(tls_identity->certificate_pem));
    m_tls->use_private_key(asio::buffer(tls_identity->private_key_pem), asio::ssl::context::pem);
  }
  m_acceptor =
      std::make_unique<tcp::acceptor>(*m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  m_port = m_acceptor->local_endpoint().port();
}

std::string local_server::url(std::string_view plain_scheme, std::string_view tls_scheme,
                              std::string_view path) const {
  std::string out(uses_tls() ? tls_scheme : plain_scheme);
  out += uses_tls() ? "://localhost:" : "://127.0.0.1:";
  out += std::to_string(m_port);
  out += path;
  return out;
}

local_server::~local_server() {
  stop();
}

void local_server::set_receive_buffer_size(int bytes) {
  std::promise<void> done;
  auto finished = done.get_future();
  // The handler writes to `done` in this stack frame, so the function must not return before it
  // has run. Called on the server thread, the wait would block the thread that has to run it.
  asio::post(*m_io, [this, bytes, &done] {
    boost::system::error_code ignored;
    m_acceptor->set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
    done.set_value();
  });
  if (!m_thread.joinable()) {
    m_io->poll();  // not started yet: run it here
  }
  finished.wait();
}

void local_server::start(std::function<void(tcp::socket)> on_accept) {
  auto handler = std::make_shared<std::function<void(tcp::socket)>>(std::move(on_accept));
  asio::post(*m_io, [this, handler] { accept_next(*m_acceptor, handler); });
  // Call start() once: assigning over a thread that is still joinable ends the process.
  m_thread = std::thread([io = m_io.get()] {
    auto work = asio::make_work_guard(*io);
    io->run();
  });
}

void local_server::stop() noexcept {
  if (!m_io) {
    return;
  }
  m_io->stop();
  if (m_thread.joinable()) {
    m_thread.join();
  }
  // The acceptor is registered with the io_context, so it has to go first.
  m_acceptor.reset();
  // Destroys the handlers and coroutine frames still pending, which closes their sockets.
  m_io.reset();
}

}  // namespace quillora::testing
