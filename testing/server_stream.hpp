#pragma once

// One accepted connection of a fake server: plain TCP, or TLS over TCP once the server handshake
// is done, behind one stream type. Beast's HTTP and WebSocket templates, the slowest code of the
// test support to compile, are then instantiated once for this type instead of once per stream
// type; only the few non-template calls in server_stream.cpp know which stream is underneath.
//
// It is an AsyncReadStream and AsyncWriteStream with Beast's teardown, so it can sit under
// `websocket::stream`. A read fills the first non-empty buffer it is given and a write sends at
// most the first 64 buffers, as `read_some`/`write_some` may (TLS streams do the same with one
// buffer). Completion handlers keep their executor, allocator and cancellation slot.
//
// Thread rule: the server thread only, like the rest of a fake. Timeouts: those of the TCP layer
// (`expires_after`), which bound every read and write, under TLS too.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

namespace quillora::testing {

class server_stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using tls_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using io_handler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using done_handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit server_stream(boost::beast::tcp_stream plain);
  // `tls` has finished its server handshake.
  explicit server_stream(tls_stream tls);
  server_stream(server_stream&&) noexcept;
  server_stream& operator=(server_stream&&) noexcept;
  ~server_stream();

  [[nodiscard]] executor_type get_executor() noexcept;
  [[nodiscard]] bool uses_tls() const noexcept { return m_tls != nullptr; }

  // The server name the client sent in its TLS handshake (SNI); none without TLS or without one.
  [[nodiscard]] std::optional<std::string> server_name() const;

  // The TCP layer, under TLS too. `beast::get_lowest_layer` of this stream is the stream itself,
  // so these three stand in for the TCP layer's own.
  void expires_after(std::chrono::steady_clock::duration timeout);
  void expires_never();
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          start_read(buffer, io_handler(std::move(handler)));
        },
        token, first_buffer(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> list) {
          start_write(std::move(list), io_handler(std::move(handler)));
        },
        token, gather(buffers));
  }

  // Under TLS, sends close_notify and waits for the peer's (bounded by the TCP layer's timeout).
  // Under plain TCP it completes at once, without error.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_shutdown(done_handler(std::move(handler))); }, token);
  }

  // What `websocket::stream` does when the closing handshake is over: Beast's own teardown of
  // the stream underneath.
  void start_teardown(boost::beast::role_type role, done_handler handler);

 private:
  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0) {
        return buffer;
      }
    }
    return {};
  }

  template <class Buffers>
  static std::vector<boost::asio::const_buffer> gather(const Buffers& buffers) {
    constexpr std::size_t k_max_buffers = 64;
    std::vector<boost::asio::const_buffer> list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && list.size() < k_max_buffers; ++it) {
      list.emplace_back(*it);
    }
    return list;
  }

  void start_read(boost::asio::mutable_buffer buffer, io_handler handler);
  void start_write(std::vector<boost::asio::const_buffer> buffers, io_handler handler);
  void start_shutdown(done_handler handler);

  boost::beast::tcp_stream& tcp() noexcept;

  std::unique_ptr<boost::beast::tcp_stream> m_plain;  // set without TLS
  std::unique_ptr<tls_stream> m_tls;                  // set under TLS
};

// Beast's teardown customisation point, found by argument-dependent lookup from
// `websocket::stream<server_stream>`.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, server_stream& stream,
                    TeardownHandler&& handler) {
  stream.start_teardown(role, server_stream::done_handler(std::forward<TeardownHandler>(handler)));
}

// Beast's close customisation point, for a WebSocket stream that ends the connection itself:
// closes the TCP socket, under TLS too (without close_notify, as for the streams underneath).
void beast_close_socket(server_stream& stream);

}  // namespace quillora::testing
