#include "testing/server_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quillora::testing {

namespace {

// Beast's stream operations post through the completion handler's executor with blocking.never,
// which Asio 1.81's any_completion_executor (what an erased handler reports) cannot take. Every
// handler is therefore bound to the stream's executor before it goes below: a fake has one
// thread and no strands, so that is the executor the operations above run on anyway. The
// handler's allocator and cancellation slot still pass through.
template <class Handler>
auto on_stream_executor(const server_stream::executor_type& executor, Handler handler) {
  return boost::asio::bind_executor(executor, std::move(handler));
}

}  // namespace

server_stream::server_stream(boost::beast::tcp_stream plain)
    : m_plain(std::make_unique<boost::beast::tcp_stream>(std::move(plain))) {}

server_stream::server_stream(tls_stream tls)
    : m_tls(std::make_unique<tls_stream>(std::move(tls))) {}

server_stream::server_stream(server_stream&&) noexcept = default;
server_stream& server_stream::operator=(server_stream&&) noexcept = default;
server_stream::~server_stream() = default;

std::optional<std::string> server_stream::server_name() const {
  if (!m_tls) {
    return std::nullopt;
  }
  const char* name = SSL_get_servername(m_tls->native_handle(), TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) {
    return std::nullopt;
  }
  return std::string(name);
}

server_stream::executor_type server_stream::get_executor() noexcept {
  return m_tls ? m_tls->get_executor() : m_plain->get_executor();
}

boost::beast::tcp_stream& server_stream::tcp() noexcept {
  return m_tls ? boost::beast::get_lowest_layer(*m_tls) : *m_plain;
}

void server_stream::expires_after(std::chrono::steady_clock::duration timeout) {
  tcp().expires_after(timeout);
}

void server_stream::expires_never() {
  tcp().expires_never();
}

boost::asio::ip::tcp::socket& server_stream::socket() noexcept {
  return tcp().socket();
}

void server_stream::start_read(boost::asio::mutable_buffer buffer, io_handler handler) {
  if (m_tls) {
    m_tls->async_read_some(buffer, on_stream_executor(get_executor(), std::move(handler)));
  } else {
    m_plain->async_read_some(buffer, on_stream_executor(get_executor(), std::move(handler)));
  }
}

void server_stream::start_write(std::vector<boost::asio::const_buffer> buffers,
                                io_handler handler) {
  if (m_tls) {
    m_tls->async_write_some(buffers, on_stream_executor(get_executor(), std::move(handler)));
  } else {
    m_plain->async_write_some(buffers, on_stream_executor(get_executor(), std::move(handler)));
  }
}

void server_stream::start_shutdown(done_handler handler) {
  if (m_tls) {
    m_tls->async_shutdown(on_stream_executor(get_executor(), std::move(handler)));
    return;
  }
  // Nothing to close at this layer; complete as an asynchronous operation must, not inline.
  boost::asio::post(get_executor(),
                    boost::asio::append(on_stream_executor(get_executor(), std::move(handler)),
                                        boost::system::error_code{}));
}

void server_stream::start_teardown(boost::beast::role_type role, done_handler handler) {
  using boost::beast::websocket::async_teardown;
  auto bound = on_stream_executor(get_executor(), std::move(handler));
  if (m_tls) {
    async_teardown(role, *m_tls, std::move(bound));
  } else {
    async_teardown(role, *m_plain, std::move(bound));
  }
}

void beast_close_socket(server_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

}  // namespace quillora::testing
