#pragma once

// The HTTP side of the scripted fakes (fake_relay, fake_hosted_functions): reading each request of
// a connection, recording it, and sending the answer chosen for it with its framing and its
// faults (delay, stall, drop, lying length). Used by the fakes' sources only.

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/fake_relay.hpp"
#include "testing/server_stream.hpp"

namespace quillora::testing {

// Chooses the answer to a request; runs on the server thread.
using answer_chooser = std::function<relay_response(const recorded_request&)>;
// The same as a coroutine on the server thread, for a fake that holds an answer back until the
// test lets it go (the connection waits meanwhile).
using async_answer_chooser =
    std::function<boost::asio::awaitable<relay_response>(const recorded_request&)>;

// Serves the requests of one connection in turn: reads each (10 s at most, bodies up to 1 MiB),
// records it (method, target, headers as received, body, SNI), asks `choose` for its answer and
// sends it. Ends with the connection, after an answer that ends it (close-delimited, stall, drop)
// and after a request that does not keep the connection alive.
// Reads a connection's first request, within 10 s and with a body of at most `body_limit` bytes,
// into `buffer` (which keeps what came after it); none when the read failed.
boost::asio::awaitable<std::optional<boost::beast::http::request<boost::beast::http::string_body>>>
read_first_request(server_stream& stream, boost::beast::flat_buffer& buffer,
                   std::uint64_t body_limit);

boost::asio::awaitable<void> serve_http_requests(server_stream stream, answer_chooser choose);
boost::asio::awaitable<void> serve_http_requests(server_stream stream, async_answer_chooser choose);

// The same, for a connection whose first request was read already, with `buffer` holding what
// was read after it.
boost::asio::awaitable<void> serve_http_requests(
    server_stream stream, answer_chooser choose, boost::beast::flat_buffer buffer,
    boost::beast::http::request<boost::beast::http::string_body> first);
boost::asio::awaitable<void> serve_http_requests(
    server_stream stream, async_answer_chooser choose, boost::beast::flat_buffer buffer,
    boost::beast::http::request<boost::beast::http::string_body> first);

}  // namespace quillora::testing
