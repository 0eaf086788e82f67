#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/result.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/net_error.hpp"
#include "backend/net/resolver.hpp"

// Internal to the network layer: shared by the HTTP and the WebSocket client.
namespace quillora::net::detail {

using steady_time = std::chrono::steady_clock::time_point;

// Lets the owner of a connection end `connect_tcp` from outside, when it closes the connection:
// during the lookup there is no socket yet whose closing would reach it. Used on the
// connection's strand only; outlives the `connect_tcp` it is given to.
class connect_abort {
 public:
  // Ends a wait for the resolver at once, and makes `connect_tcp` fail with `closed` after the
  // step it is in and before it starts another. A connect already under way is ended by the
  // owner closing its socket, which it does anyway.
  void trigger() noexcept;
  [[nodiscard]] bool triggered() const noexcept { return m_triggered; }

  // For `connect_tcp`: the timer that its wait for the resolver sleeps on, or null once it no
  // longer waits.
  void watch(boost::asio::steady_timer* wake) noexcept { m_wake = wake; }

 private:
  bool m_triggered = false;
  boost::asio::steady_timer* m_wake = nullptr;
};

struct connect_controls {
  // Empty: the system resolver.
  resolve_step resolve;
  // Null: only the deadline and the caller's cancellation end the attempt.
  connect_abort* abort = nullptr;
};

// Resolves the host and connects `stream` to the first address that answers, all before
// `deadline`. Must run on the stream's executor (its strand). A slow resolver is not waited for
// past the deadline, a cancellation or a triggered abort: its late answer is dropped.
// Failures: `resolve_failed`, `connect_failed`, `timeout`, `cancelled`, and `closed` once
// `controls.abort` has been triggered. `controls` must outlive the operation.
boost::asio::awaitable<boost::system::result<void, net_error>> connect_tcp(
    boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline);
boost::asio::awaitable<boost::system::result<void, net_error>> connect_tcp(
    boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline,
    const connect_controls& controls);

// Prepares the TLS connection for `target` (server name, certificate check) and runs the client
// handshake on the connected `stream`, before `deadline`. A cancellation of the caller is told
// as such even when the handshake went through. Must run on the stream's executor.
boost::asio::awaitable<boost::system::result<void, net_error>> tls_handshake(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const endpoint& target,
    steady_time deadline);

// True when the calling coroutine has been asked to stop.
boost::asio::awaitable<bool> is_cancelled();

// The error of an operation that failed because the caller cancelled it.
net_error cancelled_error();

// The error of an operation that failed because the connection's owner closed it.
net_error closed_error(const endpoint& target);

// Milliseconds of a duration, for messages.
std::string describe_ms(std::chrono::steady_clock::duration duration);

}  // namespace quillora::net::detail
