#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include "backend/device_auth/edge_error.hpp"
#include "backend/net/resolver.hpp"
#include "backend/net/tls.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/usage/usage_api.hpp"

// The HTTP client of the hosted usage function: the endpoint derived from the functions URL and
// the three requests of `UsageApi`, each one exchange with no retry, no redirect and no line
// written.
//
// One request, in order (the first failure ends it):
//  1. The URL: the path ("leases", "leases/{id}/{operation}", "summary") resolved against the
//     endpoint as a relative reference; a failure is "invalid_configuration".
//  2. Headers in this order: "Authorization: Bearer {token}" (sensitive: never shown), "accept:
//     application/json", and for the two POSTs "Content-Type: application/json" with the compact
//     body. A token that is no valid header value (a control byte) is refused before anything is
//     sent.
//  3. Send and read the whole body, within `k_usage_request_limit` measured on the client's
//     `runtime::clock` from the start of connecting. Any transport failure, the limit included, is
//     "network_error" with the network layer's text, no status.
//  4. A body of more than `k_usage_body_limit` bytes, whatever the status, is "invalid_response"
//     "Usage service response is too large": a declared length above it is refused before
//     reading, and reading stops at the first piece past it.
//  5. 200 to 299: the body decoded (usage_wire.hpp); any other status, 3xx included: the
//     rejection envelope with that status.
//
// Threads and lifetime: immutable after `create`, shared by reference-counted pointer; any number
// of requests may run at once from any task, each on a connection of its own, on the caller's
// executor. `clock` must outlive the client and every request. Cancelling the awaiting coroutine
// ends the request at once.
namespace quillora::usage {

inline constexpr std::chrono::seconds k_usage_request_limit{5};
inline constexpr std::size_t k_usage_body_limit = 65536;

// Seams for tests; the program leaves both empty.
struct usage_client_options {
  net::tls_options tls;       // an extra trust anchor
  net::resolve_step resolve;  // a scripted name lookup; empty: the system resolver
};

class UsageClient final : public UsageApi {
 public:
  // The endpoint from the functions URL: every trailing "/" removed, then one final
  // "/device-auth" (exactly, case-sensitive), then "/usage/" appended. It must parse as an
  // absolute URL ("invalid_configuration" with the parser's text otherwise) with a usable host
  // and port, and use https, or http with the host exactly "127.0.0.1" or "localhost" (any other
  // is "invalid_configuration" "Usage endpoint must use HTTPS"); an https client whose TLS set-up
  // fails is "invalid_configuration" too. Runs on the caller's thread; writes nothing.
  [[nodiscard]] static boost::system::result<std::shared_ptr<UsageClient>, device_auth::EdgeError>
  create(std::string_view functions_url, runtime::clock& clock, usage_client_options options = {});

  // The derived endpoint; its path ends with "/usage/".
  [[nodiscard]] const boost::urls::url& endpoint() const noexcept { return m_endpoint; }

  boost::asio::awaitable<boost::system::result<PrepareResponse, device_auth::EdgeError>>
  prepare_lease(credentials::secret_string access_token, std::string client_instance_id,
                std::string idempotency_key) override;
  boost::asio::awaitable<boost::system::result<OperationResponse, device_auth::EdgeError>>
  lease_operation(credentials::secret_string access_token, std::string lease_id,
                  std::string operation, std::string idempotency_key) override;
  boost::asio::awaitable<boost::system::result<UsageSummary, device_auth::EdgeError>> summary(
      credentials::secret_string access_token) override;

  // Use `create`.
  UsageClient(boost::urls::url endpoint, runtime::clock& clock, usage_client_options options);

 private:
  // One exchange: the success body, or the request's EdgeError.
  boost::asio::awaitable<boost::system::result<std::string, device_auth::EdgeError>> exchange(
      boost::beast::http::verb method, std::string path, credentials::secret_string access_token,
      std::string body) const;

  boost::urls::url m_endpoint;
  runtime::clock& m_clock;
  usage_client_options m_options;
};

}  // namespace quillora::usage
