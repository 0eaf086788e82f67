#include "backend/net/tcp_connect.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "backend/net/tls.hpp"

namespace quillora::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The resolver runs getaddrinfo on a thread of its own that cannot be interrupted, so the wait
// for it is a timer that its answer wakes. The state is shared with the resolver's handler,
// which may come after the caller has given up.
struct resolve_state {
  explicit resolve_state(const asio::any_io_executor& executor)
      : resolver(executor), wake(executor) {}

  tcp::resolver resolver;
  asio::steady_timer wake;
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

}  // namespace

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

net_error cancelled_error() {
  return make_net_error(net_error_kind::cancelled, "The network operation was cancelled",
                        asio::error::operation_aborted);
}

std::string describe_ms(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
         " ms";
}

asio::awaitable<boost::system::result<void, net_error>> connect_tcp(
    boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = target.host + ":" + target.port;

  auto state = std::make_shared<resolve_state>(executor);
  auto flags = target.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags{};
  flags |= tcp::resolver::numeric_service;
  state->resolver.async_resolve(
      target.host, target.port, flags,
      [state](boost::system::error_code ec, tcp::resolver::results_type results) {
        state->ec = ec;
        state->results = std::move(results);
        state->done = true;
        state->wake.cancel();
      });
  if (!state->done) {
    state->wake.expires_at(deadline);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A cancellation may have come together with the answer; it is not lost.
  if (co_await is_cancelled()) {
    state->resolver.cancel();
    co_return cancelled_error();
  }
  if (!state->done) {
    state->resolver.cancel();
    co_return make_net_error(net_error_kind::timeout, "Resolving " + target.host + " timed out",
                             boost::beast::error::timeout);
  }
  if (state->ec) {
    co_return make_net_error(net_error_kind::resolve_failed,
                             "Could not resolve " + target.host + ": " + state->ec.message(),
                             state->ec);
  }

  stream.expires_at(deadline);
  auto [ec, connected] =
      co_await stream.async_connect(state->results, asio::as_tuple(asio::use_awaitable));
  (void)connected;
  if (co_await is_cancelled()) {
    co_return cancelled_error();
  }
  if (!ec) {
    co_return boost::system::result<void, net_error>{};
  }
  if (ec == boost::beast::error::timeout) {
    co_return make_net_error(net_error_kind::timeout, "Connecting to " + where + " timed out", ec);
  }
  co_return make_net_error(net_error_kind::connect_failed,
                           "Could not connect to " + where + ": " + ec.message(), ec);
}

asio::awaitable<boost::system::result<void, net_error>> tls_handshake(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const endpoint& target,
    steady_time deadline) {
  if (auto prepared = prepare_tls_connection(stream.native_handle(), target); !prepared) {
    co_return prepared.error();
  }
  boost::beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec == boost::beast::error::timeout) {
    co_return make_net_error(net_error_kind::timeout,
                             "The TLS handshake with " + target.host + " timed out", ec);
  }
  if (co_await is_cancelled()) {
    co_return cancelled_error();
  }
  if (ec) {
    co_return describe_tls_failure(stream.native_handle(), target, ec);
  }
  co_return boost::system::result<void, net_error>{};
}

}  // namespace quillora::net::detail
