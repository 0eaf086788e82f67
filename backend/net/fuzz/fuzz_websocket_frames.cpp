// fuzz_websocket_frames: the fuzzer's bytes are what the server sends after a real upgrade, fed
// to the WebSocket client's reading pump over Beast's in-memory stream. The first byte chooses how
// many bytes each read of the client takes in (1 to 255; 0 for no limit), so that frames arrive
// split at every place. Checked: no message over the maximum size is delivered, every text
// message is valid UTF-8, an error event is followed by the end, the stream ends with
// end_of_stream and stays there, and it does end (io_context::run never runs out of work while
// the reader still waits).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "backend/net/websocket_stream.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::net::detail {

// The in-memory stream: already connected, without deadlines; dropping it closes this end.
template <>
struct transport_traits<boost::beast::test::stream> {
  static boost::asio::awaitable<boost::system::result<void, net_error>> open(
      boost::beast::test::stream&, const endpoint&, steady_time) {
    co_return boost::system::result<void, net_error>{};
  }
  static void limit(boost::beast::test::stream&, steady_time) {}
  static void unlimit(boost::beast::test::stream&) {}
  static void drop(boost::beast::test::stream& stream) noexcept {
    try {
      stream.close();
    } catch (...) {}
  }
};

}  // namespace quillora::net::detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace quillora::net;
using impl_type = detail::websocket_stream_impl<beast::test::stream>;

constexpr std::size_t k_max_message = 1024;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_websocket_frames: %s\n", what);
  std::abort();
}

// The server's half: reads the upgrade request, answers 101 with the right accept key, sends the
// fuzzer's bytes and closes (the client reads them, then the end of the stream).
asio::awaitable<void> serve(beast::test::stream& server, std::string frames) {
  std::string request;
  auto [ec, n] = co_await asio::async_read_until(server, asio::dynamic_buffer(request), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) {
    broken("the client sent no upgrade request");
  }
  constexpr std::string_view k_name = "Sec-WebSocket-Key: ";
  const auto at = request.find(k_name);
  if (at == std::string::npos) {
    broken("the upgrade request has no key");
  }
  const auto from = at + k_name.size();
  const std::string key = request.substr(from, request.find("\r\n", from) - from);
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, key);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(accept.data(), accept.size()) + "\r\n\r\n";
  answer += frames;
  auto [write_ec, written] =
      co_await asio::async_write(server, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)write_ec;
  (void)written;
  server.close();
  (void)n;
}

asio::awaitable<void> read_all(std::shared_ptr<impl_type> state, bool& ended) {
  auto connected =
      co_await state->connect({}, std::chrono::steady_clock::now() + std::chrono::hours(1));
  if (!connected) {
    broken("the upgrade over the in-memory stream failed");
  }
  state->start_reader();
  bool error_seen = false;
  for (;;) {
    websocket_event event = co_await state->read();
    if (error_seen && event.kind != websocket_event_kind::end_of_stream) {
      broken("an event other than the end followed an error");
    }
    switch (event.kind) {
      case websocket_event_kind::text:
        if (!quillora::text::is_valid_utf8(event.payload)) {
          broken("a text message is not valid UTF-8");
        }
        [[fallthrough]];
      case websocket_event_kind::binary:
        if (event.payload.size() > k_max_message) {
          broken("a message over the maximum size was delivered");
        }
        break;
      case websocket_event_kind::ping:
      case websocket_event_kind::pong:
        if (event.payload.size() > 125) {
          broken("a control frame with more than 125 bytes was delivered");
        }
        break;
      case websocket_event_kind::close:
        break;
      case websocket_event_kind::error:
        if (!event.error) {
          broken("an error event without its error");
        }
        error_seen = true;
        break;
      case websocket_event_kind::end_of_stream: {
        const websocket_event again = co_await state->read();
        if (again.kind != websocket_event_kind::end_of_stream) {
          broken("an event after the end of the stream");
        }
        ended = true;
        state->abort();
        co_return;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  endpoint target;
  target.tls = false;
  target.host = "127.0.0.1";
  target.port = "80";
  target.host_header = "127.0.0.1";
  target.target = "/";
  websocket_options options;
  options.max_message_size = k_max_message;
  auto state = std::make_shared<impl_type>(strand, std::move(target), options, nullptr, strand);
  if (data[0] != 0) {
    state->transport().read_size(data[0]);
  }
  beast::test::stream server(strand);
  state->transport().connect(server);

  bool ended = false;
  asio::co_spawn(strand,
                 serve(server, std::string(reinterpret_cast<const char*>(data) + 1, size - 1)),
                 asio::detached);
  asio::co_spawn(strand, read_all(state, ended), asio::detached);
  io.run();
  if (!ended) {
    broken("the stream never ended");
  }
  return 0;
}
