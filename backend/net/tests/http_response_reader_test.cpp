// The response reader that the HTTP client reads with, over answers held in memory and handed
// out one byte per read or all at once, so that no outcome depends on where reads split.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/error.hpp>

#include "backend/net/detail/http_response_reader.hpp"
#include "testing/memory_stream.hpp"

namespace quillora::net::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

struct read_outcome {
  error_code head_error;
  unsigned status = 0;
  error_code body_error;
  std::string body;
};

read_outcome read_answer(const std::string& answer, std::size_t max_read, std::size_t limit,
                         bool head_request = false) {
  asio::io_context io(1);
  auto op = [&]() -> asio::awaitable<read_outcome> {
    read_outcome out;
    testing::memory_stream stream(co_await asio::this_coro::executor, answer, max_read);
    http_response_reader reader(1024);
    out.head_error = co_await reader.read_head(stream, head_request);
    if (out.head_error) {
      co_return out;
    }
    out.status = reader.head().status;
    auto [ec, body] = co_await reader.read_body(stream, limit);
    out.body_error = ec;
    out.body = std::move(body);
    co_return out;
  };
  auto result = asio::co_spawn(io, op(), asio::use_future);
  io.run();
  return result.get();
}

TEST(HttpResponseReader, ReadsTheSameWhereverTheReadsSplit) {
  struct answer_case {
    const char* what;
    std::string answer;
    std::size_t limit;
    error_code head_error;
    unsigned status;
    error_code body_error;
    std::string body;
  };
  const answer_case cases[] = {
      {"declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       5,
       {},
       200,
       {},
       "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       5,
       {},
       200,
       {},
       "abcde"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       2,
       {},
       201,
       {},
       "ok"},
      {"one byte over the limit",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdef",
       5,
       {},
       200,
       http::error::body_limit,
       ""},
      {"declared over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\nab",
       5,
       {},
       200,
       http::error::body_limit,
       ""},
      {"body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       100,
       {},
       200,
       http::error::partial_message,
       ""},
      {"no answer", "", 100, http::error::end_of_stream, 0, {}, ""},
      // Three digits, but no class of answers.
      {"status below 100",
       "HTTP/1.1 020 OK\r\nContent-Length: 0\r\n\r\n",
       100,
       http::error::bad_status,
       0,
       {},
       ""},
      {"headers over the limit",
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n",
       100,
       http::error::header_limit,
       0,
       {},
       ""},
  };
  for (const answer_case& c : cases) {
    for (std::size_t max_read : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(max_read));
      const read_outcome out = read_answer(c.answer, max_read, c.limit);
      EXPECT_EQ(out.head_error, c.head_error) << out.head_error.message();
      EXPECT_EQ(out.status, c.status);
      EXPECT_EQ(out.body_error, c.body_error) << out.body_error.message();
      EXPECT_EQ(out.body, c.body);
    }
  }
}

TEST(HttpResponseReader, AnAnswerWithoutABodyDeclaresNothingToRefuse) {
  // A HEAD answer and a 204 carry a Content-Length that no body follows.
  const read_outcome head =
      read_answer("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", 64, 5, true);
  EXPECT_FALSE(head.body_error) << head.body_error.message();
  EXPECT_EQ(head.body, "");
  const read_outcome no_content =
      read_answer("HTTP/1.1 204 No Content\r\nContent-Length: 70000\r\n\r\n", 64, 5);
  EXPECT_FALSE(no_content.body_error) << no_content.body_error.message();
  EXPECT_EQ(no_content.status, 204u);
}

}  // namespace
}  // namespace quillora::net::detail
