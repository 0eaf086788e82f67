#pragma once

// Header-only, so that fuzz targets and suites can use it without linking testing/.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace quillora::testing {

// An Asio AsyncReadStream and AsyncWriteStream in memory: reads hand out `input` in pieces of at
// most `max_read` bytes and then end with asio::error::eof; writes are kept in `written()`.
// Every completion goes through the handler's executor (the stream's by default), never inline,
// as Asio requires. One thread at a time, like a socket without a strand.
class memory_stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  memory_stream(executor_type executor, std::string input, std::size_t max_read)
      : m_executor(std::move(executor)),
        m_input(std::move(input)),
        m_max_read(std::max<std::size_t>(max_read, 1)) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return m_executor; }

  // Reads that handed out bytes or the end, so far.
  [[nodiscard]] std::size_t read_count() const noexcept { return m_reads; }
  [[nodiscard]] std::size_t consumed() const noexcept { return m_offset; }
  [[nodiscard]] const std::string& written() const noexcept { return m_written; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (boost::asio::buffer_size(into) != 0) {
            ++m_reads;
            if (m_offset == m_input.size()) {
              ec = boost::asio::error::eof;
            } else {
              const std::size_t piece = std::min(m_max_read, m_input.size() - m_offset);
              n = boost::asio::buffer_copy(into,
                                           boost::asio::buffer(m_input.data() + m_offset, piece));
              m_offset += n;
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          const std::size_t before = m_written.size();
          m_written.resize(before + boost::asio::buffer_size(from));
          const std::size_t n = boost::asio::buffer_copy(
              boost::asio::buffer(m_written.data() + before, m_written.size() - before), from);
          complete(std::move(handler), {}, n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto executor = boost::asio::get_associated_executor(handler, m_executor);
    boost::asio::post(
        executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type m_executor;
  std::string m_input;
  std::size_t m_max_read;
  std::size_t m_offset = 0;
  std::size_t m_reads = 0;
  std::string m_written;
};

}  // namespace quillora::testing
