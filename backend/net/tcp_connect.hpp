#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/result.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/net_error.hpp"

// Internal to the network layer: shared by the HTTP and the WebSocket client.
namespace quillora::net::detail {

using steady_time = std::chrono::steady_clock::time_point;

// Resolves the host and connects `stream` to the first address that answers, all before
// `deadline`. Must run on the stream's executor (its strand). A slow resolver is not waited for
// past the deadline: its late answer is dropped.
boost::asio::awaitable<boost::system::result<void, net_error>> connect_tcp(
    boost::beast::tcp_stream& stream, const endpoint& target, steady_time deadline);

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

// Milliseconds of a duration, for messages.
std::string describe_ms(std::chrono::steady_clock::duration duration);

}  // namespace quillora::net::detail
