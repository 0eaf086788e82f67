#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/websocket_connection.hpp"

// Internal to the network layer: the connection state behind `websocket_connection`.
namespace quillora::net {

// One frame that a caller asked to write.
struct websocket_outgoing {
  enum class kind { text, binary, ping, pong, close };
  kind what = kind::text;
  std::string text;                 // text payload, ping/pong payload or close reason
  std::vector<std::uint8_t> bytes;  // binary payload
  std::optional<std::uint16_t> close_code;
};

// Every member function runs on `strand` only; the public class takes care of getting there.
class websocket_connection::impl : public std::enable_shared_from_this<impl> {
 public:
  explicit impl(asio_strand strand) : m_strand(std::move(strand)) {}
  virtual ~impl() = default;
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  [[nodiscard]] const asio_strand& strand() const noexcept { return m_strand; }

  virtual boost::asio::awaitable<boost::system::result<void, net_error>> connect(
      std::vector<http_header> headers, std::chrono::steady_clock::time_point deadline) = 0;
  // Starts the internal reader; called once, after a successful connect.
  virtual void start_reader() = 0;
  virtual boost::asio::awaitable<websocket_event> read() = 0;
  virtual boost::asio::awaitable<boost::system::result<void, net_error>> write(
      websocket_outgoing frame) = 0;
  virtual void abort() noexcept = 0;

 private:
  asio_strand m_strand;
};

// Builds the state for a plain or a TLS connection (the context is null for plain ws).
std::shared_ptr<websocket_connection::impl> make_websocket_impl(
    websocket_connection::asio_strand strand, endpoint target, websocket_options options,
    std::shared_ptr<boost::asio::ssl::context> tls_context);

}  // namespace quillora::net
