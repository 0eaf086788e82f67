#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include "backend/device_auth/device_auth_api.hpp"
#include "backend/device_auth/edge_error.hpp"
#include "backend/device_auth/edge_records.hpp"
#include "backend/net/http_header.hpp"
#include "backend/net/resolver.hpp"
#include "backend/net/tls.hpp"
#include "backend/runtime/clock.hpp"

// The transport of every device-auth request: the validated base URL of the hosted device-auth
// function, fixed limits, and `edge_exchange`, the one request/response routine with its
// diagnostic lines, its refusal of redirects, its body cap and its reading of the error envelope.
namespace quillora::device_auth {

// Connecting (name lookup, TCP, TLS) must finish within this, on the real clock.
inline constexpr std::chrono::seconds k_edge_connect_limit{5};
// One request from the start of connecting to the end of its body, measured on the client's
// `runtime::clock`.
inline constexpr std::chrono::seconds k_edge_total_limit{15};
// The largest response body read, in bytes; one byte more is "response_too_large".
inline constexpr std::size_t k_edge_body_limit = 65536;

// Seams for tests; the program leaves both empty.
struct edge_client_options {
  net::tls_options tls;       // an extra trust anchor
  net::resolve_step resolve;  // a scripted name lookup; empty: the system resolver
};

// One request as `edge_exchange` takes it.
struct edge_request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // A relative path without a leading "/", already encoded ("challenges/a%2Fb/status"): appended
  // to the base URL's path as it stands, never resolved, so an encoded "/" stays one.
  std::string path;
  // Sent in order. Mark a header that carries a secret sensitive.
  std::vector<net::http_header> headers;
  // Written compactly with its members in the order the object holds them, with
  // "Content-Type: application/json". GET requests carry none.
  std::optional<boost::json::object> body;
};

// Immutable after `create` and shared by reference-counted pointer; any number of exchanges may
// run at once from any tasks and threads. Each exchange runs on a connection of its own.
//
// Lifetime: `clock` must outlive the client and every exchange started on it.
class EdgeClient final : public DeviceAuthApi {
 public:
  // Validates and normalises the base URL (surrounding white space and trailing "/" already
  // removed by the caller):
  //  - not an absolute URL with a usable host and port: "invalid_configuration" with the
  //    parser's text;
  //  - https, or http for "localhost" (any case), "127.0.0.1" or "[::1]" only (narrower than the
  //    program's local-host rule): else "invalid_edge_url" "Edge URL must use HTTPS";
  //  - a path that does not end with "/" gets one, so request paths land beneath its last
  //    segment ("…/device-auth" + "challenges" is "…/device-auth/challenges");
  //  - an https client whose TLS set-up fails (a bad extra anchor): "invalid_configuration".
  // Writes no line. Runs on the caller's thread; may load the TLS trust store once.
  [[nodiscard]] static boost::system::result<std::shared_ptr<EdgeClient>, EdgeError> create(
      std::string_view base_url, runtime::clock& clock, edge_client_options options = {});

  // The normalised base URL; its path ends with "/".
  [[nodiscard]] const boost::urls::url& base_url() const noexcept { return m_base; }
  [[nodiscard]] runtime::clock& clock() const noexcept { return m_clock; }
  [[nodiscard]] const edge_client_options& options() const noexcept { return m_options; }

  boost::asio::awaitable<boost::system::result<CreateResponse, EdgeError>> create_challenge(
      const std::string& installation_id, const std::string& device_name,
      const std::string& platform, const std::optional<std::string>& app_version) override;
  boost::asio::awaitable<boost::system::result<StatusResponse, EdgeError>> challenge_status(
      const std::string& challenge_id, const credentials::secret_string& poll_secret) override;
  boost::asio::awaitable<boost::system::result<boost::json::value, EdgeError>> cancel_challenge(
      const std::string& challenge_id, const credentials::secret_string& poll_secret,
      const std::string& idempotency_key) override;
  boost::asio::awaitable<boost::system::result<TokenResponse, EdgeError>> exchange(
      const std::string& challenge_id, const credentials::secret_string& exchange_token,
      const std::string& idempotency_key) override;
  boost::asio::awaitable<boost::system::result<TokenResponse, EdgeError>> refresh(
      const refresh_grant& credential, const std::string& idempotency_key) override;
  boost::asio::awaitable<boost::system::result<boost::json::value, EdgeError>> logout(
      const credentials::secret_string& access_token, const std::string& idempotency_key) override;

  // Use `create`.
  EdgeClient(boost::urls::url base, runtime::clock& clock, edge_client_options options);

 private:
  boost::urls::url m_base;
  runtime::clock& m_clock;
  edge_client_options m_options;
};

// A success body, or the refusal of the exchange.
using edge_body = boost::system::result<std::string, EdgeError>;

// One request and its answer, with no retry, in this order (the first failure ends it):
//  1. The URL: the base's encoded path followed by `request.path`, without the base's query or
//     fragment. Not a valid URL: "invalid_configuration", no line.
//  2. Line "[quillora:device-auth-http] request method={GET|POST} path={request.path}".
//  3. Send and wait for the head. Any transport failure (the 5 s connect limit, TLS, a header
//     that HTTP does not allow, the 15 s limit): line "… network failure path={path}
//     error={transport text}" and "network_error" with that text.
//  4. Status 300 to 399: "redirect_rejected" "Edge redirects are not allowed"; nothing followed,
//     the answer is dropped unread, no further line.
//  5. Line "… response path={path} status={status}".
//  6. The body, at most 65,536 bytes (a larger declared length is refused before reading, a
//     longer body as soon as it shows): "response_too_large" "Edge response is too large"; a
//     failed read (a dropped connection, the 15 s limit): "network_error", no line.
//  7. Status 200 to 299: the body. Any other: the envelope's code and message
//     (`edge_error_from_envelope`) with the status.
// The 15 s limit runs on `client.clock()`; the HTTP client's own real-time limits (5 s to
// connect, a little over 15 s in all) are a backstop behind it. No line holds a header, a body,
// the base URL or a query: the path is the caller's relative path, written through the program's
// redaction. Cancelling the awaiting coroutine ends the request at once with no further line.
// Runs on the caller's executor.
boost::asio::awaitable<edge_body> edge_exchange_body(const EdgeClient& client,
                                                     edge_request request);

// `edge_exchange_body`, then a 2xx body decoded as `R` (edge_records.hpp).
template <class R>
boost::asio::awaitable<boost::system::result<R, EdgeError>> edge_exchange(const EdgeClient& client,
                                                                          edge_request request) {
  auto body = co_await edge_exchange_body(client, std::move(request));
  if (!body)
    co_return body.error();
  co_return decode_edge_record<R>(*body);
}

}  // namespace quillora::device_auth
