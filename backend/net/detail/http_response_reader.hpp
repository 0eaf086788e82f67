#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include "backend/net/http_client.hpp"

// Internal to the network layer: reading one HTTP/1.1 answer, head and body, from a stream. The
// HTTP client reads its TCP or TLS stream with it; the fuzz target reads bytes from memory with
// the same code.
namespace quillora::net::detail {

inline constexpr std::size_t k_body_chunk_bytes = 16 * 1024;
inline constexpr int k_max_informational_answers = 8;

// Failures are the stream's own errors and Beast's for a malformed answer; four of Beast's codes
// carry this reader's meaning:
//  - http::error::end_of_stream: the stream ended before the head of an answer began;
//  - http::error::partial_message: the stream ended inside the head or the body;
//  - http::error::header_limit: the status line and headers exceed `max_header_bytes`;
//  - http::error::bad_status: a status below 100 (Beast itself takes any three digits);
//  - http::error::body_limit: the body, as declared or as received, exceeds the caller's limit.
// A failure leaves the reader unusable; the caller drops the connection.
//
// The stream is any Asio AsyncReadStream. Every read is awaited with as_tuple(use_awaitable), so
// a cancellation of the awaiting coroutine reaches it; deadlines belong to the stream (a
// beast::tcp_stream's expiry). One operation at a time, on the stream's executor.
class http_response_reader {
 public:
  explicit http_response_reader(std::size_t max_header_bytes)
      : m_max_header_bytes(max_header_bytes), m_buffer(max_header_bytes + 64 * 1024) {}

  // Reads the status line and headers of the answer. Interim answers (1xx other than 101) are
  // skipped, at most seven of them; an eighth is returned as the answer. The answer to a HEAD
  // request has no body, whatever its headers declare.
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> read_head(Stream& stream, bool head_request) {
    namespace http = boost::beast::http;
    for (int answers = 0;; ++answers) {
      m_parser.emplace();
      m_parser->header_limit(static_cast<std::uint32_t>(m_max_header_bytes));
      m_parser->body_limit(boost::none);
      if (head_request) {
        m_parser->skip(true);
      }
      auto [ec, bytes] = co_await http::async_read_header(
          stream, m_buffer, *m_parser, boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)bytes;
      if (ec) {
        co_return ec;
      }
      const unsigned status = m_parser->get().result_int();
      // Beast takes any three digits; below 100 there is no class of answers at all.
      if (status < 100) {
        co_return boost::system::error_code(http::error::bad_status);
      }
      if (status < 200 && status != 101 && answers + 1 < k_max_informational_answers) {
        continue;
      }
      co_return boost::system::error_code{};
    }
  }

  // The head that `read_head` read.
  [[nodiscard]] http_response_head head() const {
    http_response_head head;
    const auto& message = m_parser->get();
    head.status = message.result_int();
    head.reason = std::string(message.reason());
    for (const auto& field : message) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = m_parser->content_length()) {
      head.content_length = *length;
    }
    return head;
  }

  // The next piece of the body, at most k_body_chunk_bytes and never empty; no value once the
  // body has ended, and again on every later call.
  template <class Stream>
  boost::asio::awaitable<std::pair<boost::system::error_code, std::optional<std::string>>>
  read_chunk(Stream& stream) {
    namespace http = boost::beast::http;
    while (!m_parser->is_done()) {
      auto& body = m_parser->get().body();
      body.data = m_chunk.data();
      body.size = m_chunk.size();
      auto [ec, bytes] = co_await http::async_read_some(
          stream, m_buffer, *m_parser, boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)bytes;
      if (ec == http::error::need_buffer) {
        ec = {};
      }
      const std::size_t filled = m_chunk.size() - m_parser->get().body().size;
      m_parser->get().body().data = nullptr;
      if (ec == http::error::end_of_stream) {
        ec = http::error::partial_message;
      }
      if (ec) {
        co_return std::pair{ec, std::optional<std::string>{}};
      }
      if (filled > 0) {
        co_return std::pair{ec, std::optional<std::string>(std::string(m_chunk.data(), filled))};
      }
    }
    co_return std::pair{boost::system::error_code{}, std::optional<std::string>{}};
  }

  // The rest of the body, read piece by piece. A declared Content-Length above `limit` fails at
  // once with body_limit, without reading; otherwise reading stops with body_limit as soon as
  // the next piece would take the body past `limit`. A body of exactly `limit` bytes is
  // accepted.
  template <class Stream>
  boost::asio::awaitable<std::pair<boost::system::error_code, std::string>> read_body(
      Stream& stream, std::size_t limit) {
    namespace http = boost::beast::http;
    if (declares_more_than(limit)) {
      co_return std::pair{boost::system::error_code(http::error::body_limit), std::string{}};
    }
    std::string body;
    for (;;) {
      auto [ec, piece] = co_await read_chunk(stream);
      if (ec) {
        co_return std::pair{ec, std::string{}};
      }
      if (!piece) {
        co_return std::pair{ec, std::move(body)};
      }
      if (body.size() + piece->size() > limit) {
        co_return std::pair{boost::system::error_code(http::error::body_limit), std::string{}};
      }
      body += *piece;
    }
  }

  // True when a body is still to be read; the answer to a HEAD request, a 204 or a 304, for
  // instance, have none whatever their headers say.
  [[nodiscard]] bool body_pending() const { return !m_parser->is_done(); }

  // True when the head declares a Content-Length above `limit` for a body still to be read.
  [[nodiscard]] bool declares_more_than(std::size_t limit) const {
    if (!body_pending()) {
      return false;
    }
    const auto length = m_parser->content_length();
    return length && *length > limit;
  }

 private:
  std::size_t m_max_header_bytes;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> m_parser;
  boost::beast::flat_buffer m_buffer;
  std::array<char, k_body_chunk_bytes> m_chunk{};
};

}  // namespace quillora::net::detail
