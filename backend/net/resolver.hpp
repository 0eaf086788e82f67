#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "backend/net/endpoint.hpp"

namespace quillora::net {

using resolved_endpoints = boost::asio::ip::tcp::resolver::results_type;

// Takes the answer of one lookup: the addresses, or the error that ends the lookup.
using resolve_completion = std::function<void(boost::system::error_code, resolved_endpoints)>;

// How a connection finds the addresses of its host: a seam for tests, which put in a lookup that
// answers late, never, or with an address of their own. Empty, as the program leaves it, means
// the system resolver (getaddrinfo on Asio's resolver thread; an IP address is taken as it is).
//
// Called once per connection, on the connection's strand, with that strand, the endpoint
// (`host` as given, trailing dot included) and the completion. The completion may be called from
// any thread, at any time, at most once; the connection may have given up by then (its deadline,
// a close, a cancellation), and a late answer is dropped. Never calling it is allowed: the
// connection ends by its deadline or its close.
using resolve_step = std::function<void(boost::asio::any_io_executor strand, const endpoint& target,
                                        resolve_completion done)>;

}  // namespace quillora::net
