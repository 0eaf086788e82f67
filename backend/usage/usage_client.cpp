/*
 * Turns each usage call into one HTTP exchange and its answer into a typed result. `create`
 * derives and checks the endpoint once; the three request methods then build a path and a body,
 * pass them to `exchange`, and give what comes back to `decoded`. `exchange` makes a new HTTP
 * client per call and shares just the endpoint, the clock and the options, which it does not
 * change, so calls can overlap. Failures travel as values: an error from `exchange` passes through
 * `decoded` untouched.
 */
#include "backend/usage/usage_client.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "backend/net/clock_bounded_client.hpp"
#include "backend/net/endpoint.hpp"
#include "backend/net/http_client.hpp"
#include "backend/net/http_header.hpp"
#include "backend/net/local_host.hpp"
#include "backend/net/net_error.hpp"
#include "backend/net/url_parse.hpp"

namespace quillora::usage {

namespace {

using boost::asio::awaitable;
using boost::system::result;
using device_auth::EdgeError;
namespace http = boost::beast::http;

// Begins with a slash, so a path ending in "/my-device-auth" keeps its last segment.
constexpr std::string_view k_device_auth_suffix = "/device-auth";

// How much later than the limit the HTTP client's own real-time deadlines fall.
constexpr std::chrono::seconds k_backstop_margin{1};

// Plain http is for these two host texts exactly, on top of the program's local-host rule.
bool is_plain_http_host(std::string_view host) {
  // Both conditions must hold, so widening the program's local-host rule would not let another
  // host use plain http here.
  return net::is_local_host(host) && (host == "127.0.0.1" || host == "localhost");
}

template <class R>
result<R, EdgeError> decoded(result<std::string, EdgeError> body) {
  // Transport errors and rejections stop here, so the reader sees nothing but the bodies of 2xx
  // answers.
  if (!body)
    return std::move(body).error();
  return decode_usage_answer<R>(*body);
}

}  // namespace

// Checks nothing itself; the tests of scheme, host and TLS are in `create`. It is public because
// `std::make_shared` has to reach it.
UsageClient::UsageClient(boost::urls::url endpoint, runtime::clock& clock,
                         usage_client_options options)
    : m_endpoint(std::move(endpoint)), m_clock(clock), m_options(std::move(options)) {}

result<std::shared_ptr<UsageClient>, EdgeError> UsageClient::create(std::string_view functions_url,
                                                                    runtime::clock& clock,
                                                                    usage_client_options options) {
  std::string text(functions_url);
  // The slashes go first, or the suffix would not be found: "/v1/device-auth//" becomes
  // "/v1/device-auth", then "/v1", then "/v1/usage/".
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  if (std::string_view(text).ends_with(k_device_auth_suffix))
    text.resize(text.size() - k_device_auth_suffix.size());
  // The final slash matters when a path is resolved: "leases" against "/v1/usage/" gives
  // "/v1/usage/leases", but against "/v1/usage" it would replace the last segment and give
  // "/v1/leases".
  text += "/usage/";

  auto parsed = net::parse_absolute_url(text);
  if (!parsed)
    return EdgeError::invalid_url(parsed.error());
  const auto scheme = parsed->scheme_id();
  const bool secure = scheme == boost::urls::scheme::https;
  if (!secure && !(scheme == boost::urls::scheme::http && is_plain_http_host(parsed->host())))
    return EdgeError::create("invalid_configuration", "Usage endpoint must use HTTPS");
  // The host and port as a connection reads them, so that a URL naming no usable host fails here
  // and not at the first request.
  if (auto target = net::make_endpoint(*parsed, net::url_family::http); !target)
    return EdgeError::create("invalid_configuration", target.error().message);
  if (secure) {
    // This context is built as a test and dropped, so bad TLS options fail at start-up; requests
    // pass the same options to their own HTTP client.
    if (auto context = net::make_tls_client_context(options.tls); !context)
      return EdgeError::client_build(context.error());
  }
  return std::make_shared<UsageClient>(std::move(*parsed), clock, std::move(options));
}

awaitable<result<PrepareResponse, EdgeError>> UsageClient::prepare_lease(
    credentials::secret_string access_token, std::string client_instance_id,
    std::string idempotency_key) {
  std::string body = prepare_body(client_instance_id, idempotency_key);
  co_return decoded<PrepareResponse>(
      co_await exchange(http::verb::post, "leases", std::move(access_token), std::move(body)));
}

awaitable<result<OperationResponse, EdgeError>> UsageClient::lease_operation(
    credentials::secret_string access_token, std::string lease_id, std::string operation,
    std::string idempotency_key) {
  // The id goes in unescaped. The answer readers accept just those ids that form one plain path
  // segment, so an id taken from a decoded lease fits here.
  std::string path = "leases/";
  path += lease_id;
  path += '/';
  path += operation;
  std::string body = operation_body(idempotency_key);
  co_return decoded<OperationResponse>(co_await exchange(http::verb::post, std::move(path),
                                                         std::move(access_token), std::move(body)));
}

awaitable<result<UsageSummary, EdgeError>> UsageClient::summary(
    credentials::secret_string access_token) {
  co_return decoded<UsageSummary>(
      co_await exchange(http::verb::get, "summary", std::move(access_token), std::string()));
}

awaitable<result<std::string, EdgeError>> UsageClient::exchange(
    http::verb method, std::string path, credentials::secret_string access_token,
    std::string body) const {
  auto reference = boost::urls::parse_relative_ref(path);
  if (!reference)
    co_return EdgeError::invalid_url(reference.error());
  boost::urls::url resolved;
  if (auto done = boost::urls::resolve(m_endpoint, *reference, resolved); !done)
    co_return EdgeError::invalid_url(done.error());
  // Read back through the program's one parse, so the connection reads what this text says.
  auto target = net::parse_absolute_url(resolved.buffer());
  if (!target)
    co_return EdgeError::invalid_url(target.error());

  net::http_request request;
  request.method = method;
  request.url = std::move(*target);
  request.headers.push_back(
      net::make_sensitive_header("Authorization", "Bearer " + std::string(access_token.expose())));
  request.headers.push_back(net::make_header("accept", "application/json"));
  // A GET leaves with neither a content type nor a body; whatever `body` holds is ignored.
  if (method == http::verb::post) {
    request.headers.push_back(net::make_header("Content-Type", "application/json"));
    request.body = std::move(body);
  }

  net::http_client_options options;
  // 5 s plus 1 s, so the limit on the client's clock normally ends the request first and
  // `timed_out` can tell it from other failures.
  options.connect_timeout = k_usage_request_limit + k_backstop_margin;
  options.total_timeout = k_usage_request_limit + k_backstop_margin;
  options.tls = m_options.tls;
  options.resolve = m_options.resolve;
  // The 5 s are measured on the client's clock; the HTTP client's own deadlines are a backstop.
  net::clock_bounded_client exchange(co_await boost::asio::this_coro::executor, std::move(options),
                                     m_clock, k_usage_request_limit);
  if (!exchange.ready())
    co_return EdgeError::create("invalid_configuration", "The HTTP client could not be made");
  auto& http = exchange.client();
  // When the limit cut the exchange short, the HTTP layer's own error describes just the
  // interruption, so the fixed timeout text replaces it.
  const auto transport_error = [&exchange](const net::net_error& error) {
    if (!exchange.timed_out())
      return EdgeError::network(error);
    return EdgeError::network(net::make_net_error(net::net_error_kind::timeout,
                                                  "The usage request did not finish within 5 s"));
  };

  auto head = co_await http.send(std::move(request));
  if (!head) {
    // Awaited on this early exit as well as after the body, before `timed_out` is asked.
    co_await exchange.finish();
    co_return transport_error(head.error());
  }
  const unsigned status = head->status;
  // Read before the status is judged, because a rejection carries its code and message in the
  // body.
  auto answer = co_await http.read_body(k_usage_body_limit);
  co_await exchange.finish();
  if (!answer) {
    // The service did answer, so an oversized body is an invalid response and not a network error.
    if (answer.error().kind == net::net_error_kind::body_too_large)
      co_return EdgeError::create("invalid_response", "Usage service response is too large");
    co_return transport_error(answer.error());
  }
  // A 302 falls through to the rejection below; a 204 with an empty body passes here and is then
  // refused by the reader.
  if (status >= 200 && status <= 299)
    co_return result<std::string, EdgeError>(boost::system::in_place_value, std::move(*answer));
  co_return usage_rejection(static_cast<std::uint16_t>(status), *answer);
}

}  // namespace quillora::usage
