// The TLS half of the fake provider's connection handling, apart from the plain half in
// fake_provider.cpp so that the two build in parallel.

#include "testing/provider_session.hpp"

namespace quillora::testing {

boost::asio::awaitable<void> serve_provider_connection(
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
    std::shared_ptr<fake_provider::shared_state> state) {
  return detail::serve_upgrade(std::move(stream), std::move(state));
}

}  // namespace quillora::testing
