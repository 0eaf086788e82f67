/*
 * Runs one HTTP connection as a coroutine: it reads a request, copies it into a record, awaits the
 * chosen answer and writes that answer byte by byte as scripted, faults included. The overloads
 * all lead to the one that takes an asynchronous chooser and a request read earlier. Sending
 * reports whether the connection may go on, and a false result travels up and ends the loop. One
 * buffer is carried from read to read, since it may already hold the start of the next request.
 */
#include "testing/http_answer.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/fake_server_support.hpp"

namespace quillora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// The largest request body the server reads.
constexpr std::size_t k_max_request_body = 1024 * 1024;

// The head is plain text built from the script, so it may contradict the body: a declared length
// of 100 with a 10-byte body is sent just so. Only content-length framing uses the declared
// length.
std::string make_head(const relay_response& response) {
  std::ostringstream head;
  head << "HTTP/1.1 " << response.status << ' '
       << http::obsolete_reason(static_cast<http::status>(response.status)) << "\r\n";
  for (const auto& [name, value] : response.headers) {
    head << name << ": " << value << "\r\n";
  }
  switch (response.body_framing) {
    case relay_response::framing::content_length:
      head << "Content-Length: " << response.declared_length.value_or(response.body.size())
           << "\r\n";
      break;
    case relay_response::framing::chunked:
      head << "Transfer-Encoding: chunked\r\n";
      break;
    case relay_response::framing::close_delimited:
      head << "Connection: close\r\n";
      break;
  }
  head << "\r\n";
  return head.str();
}

// A 26-byte part becomes "1a", a line break, the bytes and a line break. An empty part stays
// empty, because a chunk of size 0 would tell the client that the body is complete.
std::string encode_body_part(const relay_response& response, std::string_view part) {
  if (response.body_framing != relay_response::framing::chunked || part.empty()) {
    return std::string(part);
  }
  std::ostringstream chunk;
  chunk << std::hex << part.size() << "\r\n" << part << "\r\n";
  return chunk.str();
}

// Hands a failure back as a value instead of throwing. `bytes` must outlive the await; a temporary
// in the caller's co_await expression does.
asio::awaitable<error_code> write_all(server_stream& stream, const std::string& bytes) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// Errors are ignored throughout, as the peer may be gone already and the connection ends either
// way. The time limit keeps a peer that never answers the TLS shutdown from holding the coroutine.
asio::awaitable<void> end_connection(server_stream& stream) {
  if (stream.uses_tls()) {
    // close_notify, so that a close-delimited body ends cleanly under TLS.
    stream.expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// Returns false when the connection must end after this answer.
asio::awaitable<bool> send_answer(server_stream& stream, const relay_response& response) {
  asio::steady_timer timer(stream.get_executor());
  // Closes without a byte of HTTP and without the TLS shutdown, so the client sees the connection
  // break off.
  if (response.drop_without_answer) {
    error_code ignored;
    stream.socket().close(ignored);
    co_return false;
  }
  if (response.delay_before_head.count() > 0) {
    timer.expires_after(response.delay_before_head);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A true error code means the write failed. The socket is left open here; answer_request closes
  // it.
  if (co_await write_all(stream, make_head(response))) {
    co_return false;
  }
  std::string_view body = response.body;
  // The head already promised the whole body. With 100 bytes and a stall after 40, the client gets
  // "Content-Length: 100" and 40 bytes, then silence for the stall's duration, then the close. A
  // stall at 0 sends the head alone; a stall beyond the body's end is cut to its size. Chunked
  // bodies never get their closing chunk here.
  if (response.stall_after_body_bytes) {
    const std::size_t sent = std::min(*response.stall_after_body_bytes, body.size());
    if (co_await write_all(stream, encode_body_part(response, body.substr(0, sent)))) {
      co_return false;
    }
    timer.expires_after(response.stall_duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await end_connection(stream);
    co_return false;
  }
  std::string bytes = encode_body_part(response, body);
  // The zero-size chunk ends the body; for an empty body it is all that is sent.
  if (response.body_framing == relay_response::framing::chunked) {
    bytes += "0\r\n\r\n";
  }
  if (co_await write_all(stream, bytes)) {
    co_return false;
  }
  // Without a length or chunks, only the close tells the client where the body ends.
  if (response.body_framing == relay_response::framing::close_delimited) {
    co_await end_connection(stream);
    co_return false;
  }
  co_return true;
}

}  // namespace

namespace {

// Records `message`, sends its answer; false when the connection must end after it.
asio::awaitable<bool> answer_request(server_stream& stream,
                                     const http::request<http::string_body>& message,
                                     const async_answer_chooser& choose) {
  // Lives in this coroutine's frame, so the reference given to `choose` stays valid while the
  // chooser holds the answer back.
  recorded_request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.headers = recorded_headers(message);
  request.body = message.body();
  request.server_name = stream.server_name();
  const bool keep_alive = message.keep_alive();
  relay_response response = co_await choose(request);
  const bool go_on = co_await send_answer(stream, response);
  if (!go_on || !keep_alive) {
    // A drop, a stall or a close-delimited answer has closed the socket already; after a failed
    // write or a request without keep-alive it is still open.
    if (stream.socket().is_open()) {
      co_await end_connection(stream);
    }
    co_return false;
  }
  co_return true;
}

// The returned lambda is a coroutine that reaches its captured `choose` through the closure, so
// the closure must outlive each call. It does, because serve_http_requests keeps the chooser in
// its own frame.
async_answer_chooser as_async(answer_chooser choose) {
  return [choose = std::move(choose)](
             const recorded_request& request) -> asio::awaitable<relay_response> {
    co_return choose(request);
  };
}

}  // namespace

asio::awaitable<void> serve_http_requests(server_stream stream, async_answer_chooser choose,
                                          beast::flat_buffer buffer,
                                          http::request<http::string_body> first) {
  // (Awaited in a statement of its own: g++ 12 mishandles co_await inside a condition.)
  const bool first_done = co_await answer_request(stream, first, choose);
  if (!first_done) {
    co_return;
  }
  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(k_max_request_body);
    // Covers the idle wait for the next request as well as the reading of it.
    stream.expires_after(std::chrono::seconds(10));
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // The client's close, the time limit and a body over the limit all end up here; the connection
    // ends without an answer.
    if (ec) {
      co_return;
    }
    // Lifts the reading limit, so that a delayed or held-back answer is not cut off by it.
    stream.expires_never();
    const bool go_on = co_await answer_request(stream, parser.get(), choose);
    if (!go_on) {
      co_return;
    }
  }
}

// Not a coroutine itself: it moves its arguments into the one it returns, which takes them by
// value, so nothing refers back to this call.
asio::awaitable<void> serve_http_requests(server_stream stream, answer_chooser choose,
                                          beast::flat_buffer buffer,
                                          http::request<http::string_body> first) {
  return serve_http_requests(std::move(stream), as_async(std::move(choose)), std::move(buffer),
                             std::move(first));
}

asio::awaitable<std::optional<http::request<http::string_body>>> read_first_request(
    server_stream& stream, beast::flat_buffer& buffer, std::uint64_t body_limit) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  stream.expires_after(std::chrono::seconds(10));
  auto [ec, n] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    co_return std::nullopt;
  }
  stream.expires_never();
  // Moves the message out of the parser, which ends with this coroutine.
  co_return parser.release();
}

asio::awaitable<void> serve_http_requests(server_stream stream, async_answer_chooser choose) {
  beast::flat_buffer buffer;
  auto first = co_await read_first_request(stream, buffer, k_max_request_body);
  if (!first) {
    co_return;
  }
  // The buffer goes along with the request because it may hold bytes that arrived after it.
  co_await serve_http_requests(std::move(stream), std::move(choose), std::move(buffer),
                               std::move(*first));
}

asio::awaitable<void> serve_http_requests(server_stream stream, answer_chooser choose) {
  return serve_http_requests(std::move(stream), as_async(std::move(choose)));
}

}  // namespace quillora::testing
