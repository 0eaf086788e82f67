/*
 * Picks the transport at run time, TLS when a context is given and plain TCP otherwise, and hides
 * the choice behind one base pointer.
 */
#include "backend/net/websocket_impl.hpp"

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "backend/net/websocket_stream.hpp"

namespace quillora::net {

namespace beast = boost::beast;

std::shared_ptr<websocket_connection::impl> make_websocket_impl(
    websocket_connection::asio_strand strand, endpoint target, websocket_options options,
    std::shared_ptr<boost::asio::ssl::context> tls_context) {
  if (tls_context) {
    // The reference is taken before the pointer is moved; the state keeps that pointer, so the
    // context outlives the stream that borrows it.
    auto& context = *tls_context;
    return std::make_shared<detail::websocket_stream_impl<beast::ssl_stream<beast::tcp_stream>>>(
        strand, std::move(target), std::move(options), std::move(tls_context), strand, context);
  }
  return std::make_shared<detail::websocket_stream_impl<beast::tcp_stream>>(
      strand, std::move(target), std::move(options), nullptr, strand);
}

}  // namespace quillora::net
