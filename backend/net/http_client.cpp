/*
 * Carries out one HTTP or HTTPS exchange on a connection of its own. `send` and the two body calls
 * copy the shared `state` pointer and run the matching `do_` coroutine on the state's strand, so
 * phase, flags and streams need no lock. `do_send` checks the request, connects, adds TLS if the
 * target asks for it, writes the message and reads the head; the body coroutines then go on with
 * the same reader until the phase is `done`. After each network wait `interruption` is asked
 * before the step's own result is looked at. `http_fetch` chains `send` and `read_body`.
 */
#include "backend/net/http_client.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "backend/net/detail/http_response_reader.hpp"
#include "backend/net/detail/run_on_strand.hpp"
#include "backend/net/endpoint.hpp"
#include "backend/net/tcp_connect.hpp"

namespace quillora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using boost::system::result;

namespace {

using clock = std::chrono::steady_clock;

}  // namespace

// Held through shared_ptr by the client, by running operations and by a queued close, so it
// outlives the client while a step is still unwinding. The fields other than `strand` are touched
// on the strand only; new code must keep to that.
struct http_client::state {
  // `options` is declared before `reader` and so is initialised first. The header limit has to
  // come from it, because `opts` has already been moved from.
  state(asio::any_io_executor executor, http_client_options opts)
      : strand(asio::make_strand(executor)),
        options(std::move(opts)),
        reader(options.max_header_bytes) {}

  // Moves from `fresh` to `head_read` to `done`; `fail` and `close` lead to `failed`. Nothing
  // leaves `done` or `failed`, so one client makes one exchange. While `do_send` is still running
  // the phase is `fresh`, and only `busy` tells the difference.
  enum class phase { fresh, head_read, done, failed };

  asio::strand<asio::any_io_executor> strand;
  http_client_options options;
  phase current = phase::fresh;
  bool busy = false;
  // Set by `close`; every step checks it after each wait.
  bool closed_by_owner = false;
  detail::connect_abort connect_abort;
  endpoint target;
  clock::time_point deadline{};
  // Kept here so that the context lives as long as the stream built from it.
  std::shared_ptr<asio::ssl::context> tls_context;
  // `do_send` fills exactly one of `plain` and `secure`, chosen by `target.tls`; before that both
  // are empty.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  detail::http_response_reader reader;

  // Needs one of the two streams to exist, which is why `close_connection` tests for them first.
  // Timeouts and the socket belong to this layer, also under TLS.
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // May run before any stream exists and more than once. Closing the socket also ends an operation
  // pending on it, and a close error is dropped because nothing could be done about it.
  void close_connection() noexcept {
    if (plain || secure) {
      error_code ignored;
      lowest().socket().close(ignored);
    }
  }

  // Ends the exchange for good and hands the error back, so that callers can write `co_return
  // fail(...)`. Refusals such as `busy` must not go through here: they would close the connection
  // under the operation that is running.
  net_error fail(net_error error) {
    current = phase::failed;
    close_connection();
    return error;
  }

  // Why the exchange must stop after a wait, whatever the wait itself reported: the caller
  // cancelled, or the owner closed the client.
  asio::awaitable<std::optional<net_error>> interruption();

  // Every read and write runs under the overall deadline; Beast closes the socket when it
  // passes and reports beast::error::timeout.
  net_error io_failure(error_code ec, net_error_kind kind, const std::string& what) {
    if (ec == beast::error::timeout) {
      return fail(make_net_error(net_error_kind::timeout,
                                 "The HTTP exchange with " + target.host +
                                     " did not finish within " +
                                     detail::describe_ms(options.total_timeout),
                                 ec));
    }
    if (ec == asio::error::operation_aborted) {
      return fail(detail::cancelled_error());
    }
    return fail(make_net_error(kind, what + ": " + ec.message(), ec));
  }

  // Tells a body cut short from other read errors: with a Content-Length of 100 and a close after
  // 60 bytes, Beast reports partial_message.
  net_error body_failure(error_code ec) {
    if (ec == http::error::partial_message) {
      return fail(make_net_error(net_error_kind::receive_failed,
                                 target.host + " closed the connection before the end of the body",
                                 ec));
    }
    return io_failure(ec, net_error_kind::receive_failed,
                      "Reading the HTTP body from " + target.host + " failed");
  }

  // Refuses a body read in the wrong phase; `done` has nothing more to read.
  std::optional<net_error> body_read_refusal() const {
    // Asked before the phase, because during a running `send` the phase is still `fresh` and the
    // caller would be told that no request had been sent.
    if (busy) {
      return make_net_error(net_error_kind::busy, "The HTTP client is already busy");
    }
    switch (current) {
      case phase::fresh:
        return make_net_error(net_error_kind::closed, "No HTTP request has been sent yet");
      case phase::failed:
        return make_net_error(net_error_kind::closed,
                              closed_by_owner
                                  ? "The HTTP client was closed"
                                  : "The HTTP connection was closed after an earlier failure");
      case phase::done:
      case phase::head_read:
        break;
    }
    return std::nullopt;
  }

  // Calls `handler` with whichever stream is in use. The return type is deduced from both
  // branches, so the handler must return the same type for the plain and the TLS stream.
  template <class Handler>
  auto with_stream(Handler&& handler) {
    if (secure) {
      return handler(*secure);
    }
    return handler(*plain);
  }

  asio::awaitable<result<http_response_head, net_error>> do_send(http_request request);
  asio::awaitable<result<std::optional<std::string>, net_error>> do_read_chunk();
  asio::awaitable<result<std::string, net_error>> do_read_body(std::size_t limit);
};

namespace {

// Awaits a Beast operation started with as_tuple(use_awaitable) and keeps its error code only
// (the byte count is not needed: the parser and the message know what was transferred).
template <class Operation>
asio::awaitable<error_code> error_of(Operation operation) {
  auto [ec, bytes] = co_await std::move(operation);
  (void)bytes;
  co_return ec;
}

// Clears the flag on every way out of an operation, early `co_return` included. It is created only
// after the refusals, so that a refused call cannot clear the flag of the running one.
struct busy_guard {
  bool& flag;
  ~busy_guard() { flag = false; }
};

}  // namespace

asio::awaitable<std::optional<net_error>> http_client::state::interruption() {
  std::optional<net_error> reason;
  // A cancellation by the caller wins over a close by the owner when both have happened.
  if (co_await detail::is_cancelled()) {
    reason = detail::cancelled_error();
  } else if (closed_by_owner) {
    reason = detail::closed_error(target);
  }
  co_return reason;
}

asio::awaitable<result<http_response_head, net_error>> http_client::state::do_send(
    http_request request) {
  // Makes a cancelled wait come back as an error value instead of an exception, so that it reaches
  // `interruption` and `fail`.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (busy) {
    co_return make_net_error(net_error_kind::busy, "The HTTP client is already busy");
  }
  // Comes before the phase test, since `close` also sets the phase to `failed` and the caller
  // would otherwise read that a request had been made.
  if (closed_by_owner) {
    co_return make_net_error(net_error_kind::closed, "The HTTP client was closed");
  }
  if (current != phase::fresh) {
    co_return make_net_error(net_error_kind::closed,
                             "This HTTP client has already made its request");
  }
  // The URL and header checks return without `fail`, before `busy` or the phase changes, so the
  // client stays `fresh` and can still send a corrected request.
  auto endpoint_result = make_endpoint(request.url, url_family::http);
  if (!endpoint_result) {
    co_return endpoint_result.error();
  }
  if (auto checked =
          check_headers(request.headers, {"Host", "Content-Length", "Transfer-Encoding"});
      !checked) {
    co_return checked.error();
  }
  target = std::move(*endpoint_result);
  busy = true;
  busy_guard guard{busy};

  // A cancellation that came before the operation started has no operation to reach.
  if (co_await detail::is_cancelled()) {
    co_return fail(detail::cancelled_error());
  }

  // Loading the system trust store is local work that takes most of a second under the
  // sanitizers; the deadlines cover the network only, so they start after it.
  if (target.tls) {
    auto context = make_tls_client_context(options.tls);
    if (!context) {
      co_return fail(context.error());
    }
    tls_context = *context;
    // Built on the strand, so that the completions of the stream's operations run there too.
    secure.emplace(strand, *tls_context);
  } else {
    plain.emplace(strand);
  }
  const clock::time_point started = clock::now();
  deadline = started + options.total_timeout;
  // The earlier of the two limits. With the defaults of 5000 and 15000 ms it is `started` + 5000
  // ms; with a `total_timeout` of 3000 ms it would be `started` + 3000 ms. The TLS handshake below
  // gets what connecting has left of it.
  const clock::time_point connect_deadline = std::min(deadline, started + options.connect_timeout);

  // `close` triggers this same `connect_abort`, which reaches the time before there is a connected
  // socket to close.
  const detail::connect_controls controls{options.resolve, &connect_abort};
  auto connected = co_await detail::connect_tcp(lowest(), target, connect_deadline, controls);
  // Looked at before `connected`: a close shows up there as an ordinary connection error, and a
  // connect that just succeeded must not lead to a next step.
  if (auto stop = co_await interruption()) {
    co_return fail(std::move(*stop));
  }
  if (!connected) {
    co_return fail(connected.error());
  }

  if (secure) {
    auto handshake = co_await detail::tls_handshake(*secure, target, connect_deadline);
    if (auto stop = co_await interruption()) {
      co_return fail(std::move(*stop));
    }
    if (!handshake) {
      co_return fail(handshake.error());
    }
  }

  // 11 is Beast's notation for HTTP/1.1. The message stays in this coroutine's frame, as the write
  // needs it until it completes.
  http::request<http::string_body> message{request.method, target.target, 11};
  message.set(http::field::host, target.host_header);
  for (const http_header& header : request.headers) {
    // `insert` keeps repeated names as separate lines, where `set` would replace the earlier one.
    message.insert(header.name, header.value);
  }
  message.body() = std::move(request.body);
  // Derives Content-Length from the body, so it must come after the body is set.
  message.prepare_payload();

  // An absolute time, set once: the body calls do not renew it, so the time a caller spends
  // between two pieces counts as well.
  lowest().expires_at(deadline);
  const error_code written = co_await with_stream([&](auto& stream) {
    return error_of(http::async_write(stream, message, asio::as_tuple(asio::use_awaitable)));
  });
  if (auto stop = co_await interruption()) {
    co_return fail(std::move(*stop));
  }
  if (written) {
    co_return io_failure(written, net_error_kind::send_failed,
                         "Sending the HTTP request to " + target.host + " failed");
  }

  const error_code ec = co_await with_stream(
      [&](auto& stream) { return reader.read_head(stream, request.method == http::verb::head); });
  if (auto stop = co_await interruption()) {
    co_return fail(std::move(*stop));
  }
  if (ec == http::error::end_of_stream) {
    co_return fail(make_net_error(net_error_kind::receive_failed,
                                  target.host + " closed the connection without an answer", ec));
  }
  if (ec) {
    co_return io_failure(ec, net_error_kind::receive_failed,
                         "Reading the HTTP answer from " + target.host + " failed");
  }
  current = phase::head_read;
  co_return reader.head();
}

asio::awaitable<result<std::optional<std::string>, net_error>> http_client::state::do_read_chunk() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto refused = body_read_refusal()) {
    co_return std::move(*refused);
  }
  if (current == phase::done) {
    // A success without a value, not an error, so asking again after the end is harmless.
    co_return std::optional<std::string>{};
  }
  busy = true;
  busy_guard guard{busy};

  if (co_await detail::is_cancelled()) {
    co_return fail(detail::cancelled_error());
  }
  auto [ec, piece] = co_await with_stream([&](auto& stream) { return reader.read_chunk(stream); });
  if (auto stop = co_await interruption()) {
    co_return fail(std::move(*stop));
  }
  if (ec) {
    co_return body_failure(ec);
  }
  // No piece means the body has ended. The connection is not reused, so it is closed at once, and
  // `done` keeps a later `close` from turning the result into a failure.
  if (!piece) {
    current = phase::done;
    close_connection();
  }
  co_return std::move(piece);
}

asio::awaitable<result<std::string, net_error>> http_client::state::do_read_body(
    std::size_t limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto refused = body_read_refusal()) {
    co_return std::move(*refused);
  }
  if (current == phase::done) {
    co_return std::string{};
  }
  // Fails the exchange before any body read, so the body cannot be fetched in pieces afterwards. A
  // limit of 1000 refuses a declared 1001 and lets 1000 through.
  if (reader.declares_more_than(limit)) {
    co_return fail(make_net_error(net_error_kind::body_too_large,
                                  "The HTTP answer declares a body of " +
                                      std::to_string(reader.head().content_length.value_or(0)) +
                                      " bytes, more than the limit of " + std::to_string(limit)));
  }
  busy = true;
  busy_guard guard{busy};

  if (co_await detail::is_cancelled()) {
    co_return fail(detail::cancelled_error());
  }
  auto [ec, body] =
      co_await with_stream([&](auto& stream) { return reader.read_body(stream, limit); });
  if (auto stop = co_await interruption()) {
    co_return fail(std::move(*stop));
  }
  // Must come before `body_failure`, which would report the exceeded limit as `receive_failed`.
  if (ec == http::error::body_limit) {
    co_return fail(make_net_error(
        net_error_kind::body_too_large,
        "The HTTP answer body exceeds the limit of " + std::to_string(limit) + " bytes"));
  }
  if (ec) {
    co_return body_failure(ec);
  }
  current = phase::done;
  close_connection();
  // In place: a text would also convert to the error type.
  co_return result<std::string, net_error>(boost::system::in_place_value, std::move(body));
}

std::optional<std::string> http_response_head::header(std::string_view name) const {
  // A linear search that returns a copy of the first match; later headers of the same name are
  // found only by walking `headers`.
  for (const auto& [field, value] : headers) {
    if (header_name_equals(field, name)) {
      return value;
    }
  }
  return std::nullopt;
}

http_client::http_client(asio::any_io_executor executor, http_client_options options)
    : m_state(std::make_shared<state>(std::move(executor), std::move(options))) {}

http_client::~http_client() {
  close();
}

void http_client::close() noexcept {
  try {
    // Runs at once when already on the strand, otherwise it is queued. The captured pointer keeps
    // the state alive when the destructor is the caller.
    asio::dispatch(m_state->strand, [s = m_state] {
      if (s->current != state::phase::done) {
        s->current = state::phase::failed;
        // Set before the abort and the socket close below, so that the operation they wake finds
        // the reason in `interruption`.
        s->closed_by_owner = true;
      }
      s->connect_abort.trigger();
      s->close_connection();
    });
  } catch (...) {
    // Only allocation can fail here; the socket then closes with the state.
  }
}

asio::awaitable<result<http_response_head, net_error>> http_client::send(http_request request) {
  // The copy lets the client be destroyed while the operation runs. It is made when the awaitable
  // is first awaited, so the client must still exist at that moment.
  auto s = m_state;
  co_return co_await detail::run_on_strand(s->strand, s->do_send(std::move(request)));
}

asio::awaitable<result<std::optional<std::string>, net_error>> http_client::read_body_chunk() {
  auto s = m_state;
  co_return co_await detail::run_on_strand(s->strand, s->do_read_chunk());
}

asio::awaitable<result<std::string, net_error>> http_client::read_body(std::size_t limit) {
  auto s = m_state;
  co_return co_await detail::run_on_strand(s->strand, s->do_read_body(limit));
}

asio::awaitable<result<http_response, net_error>> http_fetch(asio::any_io_executor executor,
                                                             http_request request,
                                                             http_client_options options,
                                                             std::size_t body_limit) {
  // Lives in this coroutine's frame, so each return below destroys it and closes the connection.
  http_client client(std::move(executor), std::move(options));
  auto head = co_await client.send(std::move(request));
  if (!head) {
    co_return head.error();
  }
  auto body = co_await client.read_body(body_limit);
  if (!body) {
    co_return body.error();
  }
  co_return http_response{std::move(*head), std::move(*body)};
}

}  // namespace quillora::net
