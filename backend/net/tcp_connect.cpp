#include "backend/net/tcp_connect.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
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

// The resolver runs getaddrinfo on a thread of its own that cannot be interrupted (a test's
// resolve step may be slower still), so the wait for it is a timer that its answer wakes. The
// state is shared with the answer's handler, which may come after the caller has given up.
struct resolve_state {
  explicit resolve_state(const asio::any_io_executor& executor) : wake(executor) {}

  std::optional<tcp::resolver> resolver;  // the system resolver, when no step is given
  asio::steady_timer wake;
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;

  void take(boost::system::error_code answer_ec, tcp::resolver::results_type answer) {
    if (done) {
      return;
    }
    ec = answer_ec;
    results = std::move(answer);
    done = true;
    wake.cancel();
  }

  void give_up() {
    if (resolver) {
      resolver->cancel();
    }
  }
};

// Clears the abort's view of the wake timer when the wait is over, however it ends.
struct watch_guard {
  connect_abort* abort;
  ~watch_guard() {
    if (abort != nullptr) {
      abort->watch(nullptr);
    }
  }
};

}  // namespace

void connect_abort::trigger() noexcept {
  m_triggered = true;
  if (m_wake != nullptr) {
    m_wake->cancel();
  }
}

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

net_error cancelled_error() {
  return make_net_error(net_error_kind::cancelled, "The network operation was cancelled",
                        asio::error::operation_aborted);
}

net_error closed_error(const endpoint& target) {
  return make_net_error(net_error_kind::closed,
                        "The connection to " + target.host + " was closed by its owner",
                        asio::error::operation_aborted);
}

std::string describe_ms(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
         " ms";
}

namespace {

// The optional parts come as plain pointers: with g++ 12, a coroutine parameter of class type
// that holds a std::function, built in the co_await expression, crashed when it was destroyed.
asio::awaitable<boost::system::result<void, net_error>> connect_with(
    boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline,
    const resolve_step* resolve, connect_abort* abort) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = target.host + ":" + target.port;
  if (abort != nullptr && abort->triggered()) {
    co_return closed_error(target);
  }

  auto state = std::make_shared<resolve_state>(executor);
  if (resolve != nullptr) {
    // The answer may come on any thread; it is taken on the strand, where this coroutine runs.
    (*resolve)(
        executor, target,
        [state, executor](boost::system::error_code ec, tcp::resolver::results_type results) {
          asio::dispatch(executor, [state, ec, results = std::move(results)]() mutable {
            state->take(ec, std::move(results));
          });
        });
  } else {
    auto flags = target.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags{};
    flags |= tcp::resolver::numeric_service;
    state->resolver.emplace(executor);
    state->resolver->async_resolve(
        target.host, target.port, flags,
        [state](boost::system::error_code ec, tcp::resolver::results_type results) {
          state->take(ec, std::move(results));
        });
  }
  if (!state->done) {
    watch_guard guard{abort};
    if (abort != nullptr) {
      abort->watch(&state->wake);
    }
    state->wake.expires_at(deadline);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A cancellation may have come together with the answer; it is not lost.
  if (co_await is_cancelled()) {
    state->give_up();
    co_return cancelled_error();
  }
  if (abort != nullptr && abort->triggered()) {
    state->give_up();
    co_return closed_error(target);
  }
  if (!state->done) {
    state->give_up();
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
  if (abort != nullptr && abort->triggered()) {
    co_return closed_error(target);
  }
  if (!ec) {
    // Small writes (10 ms of audio, a keepalive, a request head) go out at once, instead of
    // waiting under Nagle's rule for the peer to acknowledge the previous segment, which a peer
    // that delays its acknowledgements holds back for up to tens of milliseconds. Best effort:
    // a socket that refuses the option still works, only later.
    boost::system::error_code ignored;
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return boost::system::result<void, net_error>{};
  }
  if (ec == boost::beast::error::timeout) {
    co_return make_net_error(net_error_kind::timeout, "Connecting to " + where + " timed out", ec);
  }
  co_return make_net_error(net_error_kind::connect_failed,
                           "Could not connect to " + where + ": " + ec.message(), ec);
}

}  // namespace

asio::awaitable<boost::system::result<void, net_error>> connect_tcp(
    boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline) {
  return connect_with(stream, target, deadline, nullptr, nullptr);
}

asio::awaitable<boost::system::result<void, net_error>> connect_tcp(
    boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline,
    const connect_controls& controls) {
  return connect_with(stream, target, deadline, controls.resolve ? &controls.resolve : nullptr,
                      controls.abort);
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
