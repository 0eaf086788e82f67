// Feeds arbitrary bytes, as the answer of a server, to the response reader that the HTTP client
// reads with (status line, headers, interim answers, body framing, body limit), through an
// in-memory stream that hands them out in pieces of a size the input chooses.
//
// Input: byte 0 the largest piece a read hands out (1 to 256), byte 1 bit 0 "answer to a HEAD
// request", bytes 2-3 the body limit (0 to 65535), byte 4 the header limit (64 to 16384 in steps
// of 64); the rest is the answer.
//
// Checks: every failure is one of Beast's HTTP errors (a clear refusal, never anything else); a
// body never exceeds the limit; a declared Content-Length over the limit is refused before any
// further read; an accepted body has exactly the declared length, and none where no body is
// expected (a HEAD request, a 204); read piece by piece, the same answer gives pieces of 1 to
// 16 KiB that add up to the same body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "backend/net/detail/http_response_reader.hpp"
#include "testing/memory_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using quillora::net::detail::http_response_reader;
using quillora::net::detail::k_body_chunk_bytes;
using quillora::testing::memory_stream;

struct input {
  std::size_t max_read = 1;
  bool head_request = false;
  std::size_t limit = 0;
  std::size_t header_limit = 64;
  std::string answer;
};

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void require_clear(boost::system::error_code ec) {
  require(ec.category() == boost::system::error_code(http::error::end_of_stream).category());
}

// The whole body read at once with the limit; no value when reading failed for another reason
// than the limit (the second pass then checks nothing more).
struct first_pass {
  bool head_ok = false;
  bool refused_over_limit = false;
  std::optional<std::string> body;
};

asio::awaitable<first_pass> read_whole(const input& in, asio::any_io_executor executor) {
  first_pass out;
  memory_stream stream(executor, in.answer, in.max_read);
  http_response_reader reader(in.header_limit);
  const auto head_ec = co_await reader.read_head(stream, in.head_request);
  if (head_ec) {
    require_clear(head_ec);
    co_return out;
  }
  out.head_ok = true;
  const auto head = reader.head();
  require(head.status >= 100 && head.status <= 999);

  const bool pending = reader.body_pending();
  require(!(in.head_request && pending));
  const bool declared_over = pending && head.content_length && *head.content_length > in.limit;
  const std::size_t reads_before = stream.read_count();
  auto [ec, body] = co_await reader.read_body(stream, in.limit);
  if (declared_over) {
    require(ec == http::error::body_limit);
    require(stream.read_count() == reads_before);
  }
  if (ec) {
    require_clear(ec);
    out.refused_over_limit = ec == http::error::body_limit;
    co_return out;
  }
  require(body.size() <= in.limit);
  if (!pending) {
    require(body.empty());
  } else if (head.content_length) {
    require(body.size() == *head.content_length);
  }
  out.body = std::move(body);
  co_return out;
}

asio::awaitable<void> check(input in) {
  const auto executor = co_await asio::this_coro::executor;
  const first_pass whole = co_await read_whole(in, executor);

  memory_stream stream(executor, in.answer, in.max_read);
  http_response_reader reader(in.header_limit);
  const auto head_ec = co_await reader.read_head(stream, in.head_request);
  require(!head_ec == whole.head_ok);
  if (head_ec) {
    co_return;
  }
  std::string collected;
  for (;;) {
    auto [ec, piece] = co_await reader.read_chunk(stream);
    if (ec) {
      require_clear(ec);
      // Only a body cut off or malformed fails here, which the whole read sees too, unless it
      // stopped at the limit first.
      require(!whole.body);
      co_return;
    }
    if (!piece) {
      break;
    }
    require(!piece->empty() && piece->size() <= k_body_chunk_bytes);
    collected += *piece;
    if (collected.size() > 1024 * 1024) {
      co_return;  // a longer body teaches nothing more
    }
  }
  if (whole.body) {
    require(collected == *whole.body);
  } else if (whole.refused_over_limit) {
    require(collected.size() > in.limit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  input in;
  in.max_read = 1 + data[0];
  in.head_request = (data[1] & 1) != 0;
  in.limit = (static_cast<std::size_t>(data[2]) << 8) | data[3];
  in.header_limit = 64 * (1 + static_cast<std::size_t>(data[4]));
  in.answer.assign(reinterpret_cast<const char*>(data) + 5, size - 5);

  asio::io_context io(1);
  asio::co_spawn(io, check(std::move(in)), [](std::exception_ptr error) {
    if (error) {
      std::abort();
    }
  });
  io.run();
  return 0;
}
