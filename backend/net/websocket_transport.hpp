#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/result.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/net_error.hpp"
#include "backend/net/tcp_connect.hpp"
#include "backend/net/websocket_support.hpp"

// Internal to the network layer: what the WebSocket connection needs from the stream below it.
namespace quillora::net::detail {

// How the connection opens, bounds and drops the stream under the WebSocket layer. Specialised
// for plain TCP and TLS here; the fuzz target adds Beast's in-memory test stream.
//   open(stream, target, deadline) -> awaitable<result<void, net_error>>: connect (and TLS)
//   limit(stream, deadline) / unlimit(stream): a deadline over every read and write below
//   drop(stream) noexcept: closes the connection at once; pending operations end with errors
template <class Transport>
struct transport_traits;

template <>
struct transport_traits<boost::beast::tcp_stream> {
  static boost::asio::awaitable<boost::system::result<void, net_error>> open(
      boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline) {
    return connect_tcp(stream, target, deadline);
  }
  static void limit(boost::beast::tcp_stream& stream, steady_time deadline) {
    stream.expires_at(deadline);
  }
  static void unlimit(boost::beast::tcp_stream& stream) { stream.expires_never(); }
  static void drop(boost::beast::tcp_stream& stream) noexcept {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }
};

template <>
struct transport_traits<boost::beast::ssl_stream<boost::beast::tcp_stream>> {
  using stream_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using tcp = transport_traits<boost::beast::tcp_stream>;

  static boost::asio::awaitable<boost::system::result<void, net_error>> open(stream_type& stream,
                                                                             const endpoint& target,
                                                                             steady_time deadline) {
    auto connected = co_await tcp::open(stream.next_layer(), target, deadline);
    if (!connected) {
      co_return connected;
    }
    co_return co_await tls_handshake(stream, target, deadline);
  }
  static void limit(stream_type& stream, steady_time deadline) {
    tcp::limit(stream.next_layer(), deadline);
  }
  static void unlimit(stream_type& stream) { tcp::unlimit(stream.next_layer()); }
  static void drop(stream_type& stream) noexcept { tcp::drop(stream.next_layer()); }
};

// The layer right under Beast's WebSocket stream. It passes everything through, and while the
// answer to the upgrade request is being read it watches that answer: as soon as its head is
// complete with a status other than 101, the read fails with `upgrade_declined` and the status
// is kept. Beast itself would read a refusal's body in full (up to 8 MiB) before telling it, and
// past that limit lose the status; this way the body is never read.
//
// Runs on the connection's strand, like every operation of the stream above it.
template <class Inner>
class upgrade_stream {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  template <class... Args>
  explicit upgrade_stream(Args&&... args) : m_inner(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return m_inner.get_executor(); }
  Inner& next_layer() noexcept { return m_inner; }
  const Inner& next_layer() const noexcept { return m_inner; }

  // Watches the bytes read from now on until the head of the answer is complete.
  void watch_upgrade_answer() { m_watch.emplace(); }
  // The status of a refusal that the watch cut short.
  [[nodiscard]] std::optional<unsigned> refused_status() const noexcept { return m_refused; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        read_op<MutableBuffers>{this, buffers}, token, m_inner);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return m_inner.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct read_op {
    upgrade_stream* owner;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        owner->m_inner.async_read_some(buffers, std::move(self));
        return;
      }
      if (!ec && owner->m_watch) {
        ec = owner->inspect(buffers, n);
      }
      self.complete(ec, n);
    }
  };

  template <class MutableBuffers>
  boost::system::error_code inspect(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t take = piece.size() < n ? piece.size() : n;
      n -= take;
      const auto verdict = m_watch->take(static_cast<const char*>(piece.data()), take);
      if (verdict == upgrade_answer_watch::verdict::refused) {
        m_refused = m_watch->status();
        m_watch.reset();
        return boost::beast::websocket::error::upgrade_declined;
      }
      if (verdict == upgrade_answer_watch::verdict::done) {
        m_watch.reset();
        break;
      }
    }
    return {};
  }

  Inner m_inner;
  std::optional<upgrade_answer_watch> m_watch;
  std::optional<unsigned> m_refused;
};

// Beast's WebSocket stream closes through these, found by argument-dependent lookup.
template <class Inner>
void teardown(boost::beast::role_type role, upgrade_stream<Inner>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Inner, class Handler>
void async_teardown(boost::beast::role_type role, upgrade_stream<Inner>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillora::net::detail
