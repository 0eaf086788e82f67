/*
 * Carries each public call over to the connection's strand, where the shared state does the socket
 * work. Connecting checks the URL and headers, prepares TLS if needed, opens the state and starts
 * its tasks before the object is handed out. The write functions differ only in the frame they
 * fill in and meet in one helper. The destructor and abort share a path that does not wait.
 */
#include "backend/net/websocket_connection.hpp"

#include <utility>

#include <boost/asio/dispatch.hpp>

#include "backend/net/detail/run_on_strand.hpp"
#include "backend/net/endpoint.hpp"
#include "backend/net/websocket_impl.hpp"
#include "backend/runtime/spawn.hpp"

namespace quillora::net {

namespace asio = boost::asio;
using boost::system::result;

namespace {

// Taking the state by value keeps it in this coroutine's frame, so a write under way can outlast
// the connection object.
asio::awaitable<result<void, net_error>> write_frame(
    std::shared_ptr<websocket_connection::impl> state, websocket_outgoing frame) {
  co_return co_await detail::run_on_strand(state->strand(), state->write(std::move(frame)));
}

void abort_on_strand(const std::shared_ptr<websocket_connection::impl>& state) noexcept {
  try {
    // Runs at once when the caller is already on the strand, otherwise later; the captured copy
    // keeps the state alive until then.
    asio::dispatch(state->strand(), [state] { state->abort(); });
  } catch (...) {
    // Only allocation can fail here; the socket then closes with the state.
  }
}

}  // namespace

asio::awaitable<result<std::shared_ptr<websocket_connection>, net_error>>
websocket_connection::connect(asio::any_io_executor executor, boost::urls::url url,
                              std::vector<http_header> headers, websocket_options options) {
  auto target = make_endpoint(url, url_family::websocket);
  if (!target) {
    co_return target.error();
  }
  if (auto checked = check_headers(
          headers, {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                    "Sec-WebSocket-Extensions", "Content-Length", "Transfer-Encoding"});
      !checked) {
    co_return checked.error();
  }
  std::shared_ptr<asio::ssl::context> tls_context;
  if (target->tls) {
    auto context = make_tls_client_context(options.tls);
    if (!context) {
      co_return context.error();
    }
    tls_context = std::move(*context);
  }
  // One fixed point in time covers opening and upgrade together: with 10000 ms, an opening that
  // takes 4000 leaves 6000. It is computed before options is moved away below.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  websocket_connection::asio_strand strand = runtime::detail::make_task_strand(executor);
  auto state =
      make_websocket_impl(strand, std::move(*target), std::move(options), std::move(tls_context));
  auto connected =
      co_await detail::run_on_strand(strand, state->connect(std::move(headers), deadline));
  if (!connected) {
    co_return connected.error();
  }
  // Starts the writer as well as the reader, so it must follow a successful upgrade; without it
  // queued frames would never go out.
  state->start_reader();
  co_return std::shared_ptr<websocket_connection>(new websocket_connection(std::move(state)));
}

websocket_connection::websocket_connection(std::shared_ptr<impl> state)
    : m_impl(std::move(state)) {}

websocket_connection::~websocket_connection() {
  // The reader and writer tasks hold their own references to the state, so releasing m_impl alone
  // would not end the connection.
  abort_on_strand(m_impl);
}

asio::awaitable<websocket_event> websocket_connection::read() {
  // The local copy keeps the state for the whole read, but this object must still exist when the
  // awaitable is first resumed.
  auto state = m_impl;
  co_return co_await detail::run_on_strand(state->strand(), state->read());
}

asio::awaitable<result<void, net_error>> websocket_connection::write_text(std::string text) {
  websocket_outgoing frame;
  frame.what = websocket_outgoing::kind::text;
  frame.text = std::move(text);
  co_return co_await write_frame(m_impl, std::move(frame));
}

asio::awaitable<result<void, net_error>> websocket_connection::write_binary(
    std::vector<std::uint8_t> bytes) {
  websocket_outgoing frame;
  frame.what = websocket_outgoing::kind::binary;
  frame.bytes = std::move(bytes);
  co_return co_await write_frame(m_impl, std::move(frame));
}

asio::awaitable<result<void, net_error>> websocket_connection::write_ping(std::string payload) {
  websocket_outgoing frame;
  frame.what = websocket_outgoing::kind::ping;
  frame.text = std::move(payload);
  co_return co_await write_frame(m_impl, std::move(frame));
}

asio::awaitable<result<void, net_error>> websocket_connection::write_pong(std::string payload) {
  websocket_outgoing frame;
  frame.what = websocket_outgoing::kind::pong;
  frame.text = std::move(payload);
  co_return co_await write_frame(m_impl, std::move(frame));
}

asio::awaitable<result<void, net_error>> websocket_connection::write_close() {
  websocket_outgoing frame;
  frame.what = websocket_outgoing::kind::close;
  co_return co_await write_frame(m_impl, std::move(frame));
}

asio::awaitable<result<void, net_error>> websocket_connection::write_close(std::uint16_t code,
                                                                           std::string reason) {
  websocket_outgoing frame;
  frame.what = websocket_outgoing::kind::close;
  // closing_handshake::send uses the reason only when a code is set: 1000 with "bye" sends both,
  // while the overload without arguments sends an empty body.
  frame.close_code = code;
  frame.text = std::move(reason);
  co_return co_await write_frame(m_impl, std::move(frame));
}

void websocket_connection::abort() noexcept {
  abort_on_strand(m_impl);
}

}  // namespace quillora::net
