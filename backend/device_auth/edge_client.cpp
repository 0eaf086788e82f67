#include "backend/device_auth/edge_client.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/scheme.hpp>

#include "backend/error/diagnostic_log.hpp"
#include "backend/json/writer.hpp"
#include "backend/net/clock_bounded_client.hpp"
#include "backend/net/endpoint.hpp"
#include "backend/net/http_client.hpp"
#include "backend/net/local_host.hpp"
#include "backend/net/net_error.hpp"
#include "backend/net/url_parse.hpp"
#include "backend/text/ascii.hpp"

namespace quillora::device_auth {

namespace {

using boost::asio::awaitable;
using boost::system::result;
namespace http = boost::beast::http;

constexpr std::string_view k_log_scope = "device-auth-http";

// How much later than the 15 s limit the HTTP client's own real-time deadline falls.
constexpr std::chrono::seconds k_backstop_margin{1};

// The hosts that may be reached over plain http: a subset of what the program's local-host rule
// allows, checked on top of it. "127.0.0.1." is the same address as a URL parser reads it.
bool is_plain_http_host(std::string_view host) {
  if (!net::is_local_host(host))
    return false;
  if (text::equals_ignoring_ascii_case(host, "localhost"))
    return true;
  if (const auto quad = net::dotted_quad_host(host))
    return *quad == "127.0.0.1";
  // The rule above already made this an IPv6 loopback literal, and ::1 is the only one.
  return host.starts_with('[');
}

std::string_view method_text(http::verb method) {
  return method == http::verb::post ? "POST" : "GET";
}

void write_line(std::string message) {
  error::write_program_log(std::string(k_log_scope), std::move(message));
}

// The scheme in lower case (as a URL parser gives it), the authority and `path` as they stand.
std::string origin_and_path(const boost::urls::url& url, std::string_view path) {
  std::string text = url.scheme_id() == boost::urls::scheme::https ? "https" : "http";
  text += "://";
  text += url.encoded_authority();
  text += path;
  return text;
}

result<boost::urls::url, EdgeError> request_url(const boost::urls::url& base,
                                                std::string_view path) {
  auto parsed = net::parse_absolute_url(
      origin_and_path(base, std::string(base.encoded_path()) + std::string(path)));
  if (!parsed)
    return EdgeError::invalid_url(parsed.error());
  return std::move(*parsed);
}

}  // namespace

EdgeClient::EdgeClient(boost::urls::url base, runtime::clock& clock, edge_client_options options)
    : m_base(std::move(base)), m_clock(clock), m_options(std::move(options)) {}

result<std::shared_ptr<EdgeClient>, EdgeError> EdgeClient::create(std::string_view base_url,
                                                                  runtime::clock& clock,
                                                                  edge_client_options options) {
  auto parsed = net::parse_absolute_url(base_url);
  if (!parsed)
    return EdgeError::invalid_url(parsed.error());
  boost::urls::url base = std::move(*parsed);

  const auto scheme = base.scheme_id();
  const bool secure = scheme == boost::urls::scheme::https;
  if (!secure && !(scheme == boost::urls::scheme::http && is_plain_http_host(base.host())))
    return EdgeError::create("invalid_edge_url", "Edge URL must use HTTPS");

  // Composed as text and parsed again (Boost.URL's path setter writes "/./" for an empty path),
  // with the scheme in lower case.
  std::string path(base.encoded_path());
  if (!path.ends_with('/'))
    path += '/';
  std::string text = origin_and_path(base, path);
  if (base.has_query())
    text.append("?").append(base.encoded_query());
  if (base.has_fragment())
    text.append("#").append(base.encoded_fragment());
  auto normalised = net::parse_absolute_url(text);
  if (!normalised)
    return EdgeError::invalid_url(normalised.error());
  base = std::move(*normalised);

  // The host and port as a connection reads them: a URL that parses but names no host, or a
  // port out of range, fails here and not at the first request.
  if (auto target = net::make_endpoint(base, net::url_family::http); !target)
    return EdgeError::create("invalid_configuration", target.error().message);

  if (secure) {
    if (auto context = net::make_tls_client_context(options.tls); !context)
      return EdgeError::client_build(context.error());
  }
  return std::make_shared<EdgeClient>(std::move(base), clock, std::move(options));
}

awaitable<edge_body> edge_exchange_body(const EdgeClient& client, edge_request request) {
  auto url = request_url(client.base_url(), request.path);
  if (!url)
    co_return url.error();
  const std::string& path = request.path;
  write_line("request method=" + std::string(method_text(request.method)) + " path=" + path);

  net::http_request outgoing;
  outgoing.method = request.method;
  outgoing.url = std::move(*url);
  outgoing.headers = std::move(request.headers);
  if (request.body) {
    outgoing.headers.push_back(net::make_header("Content-Type", "application/json"));
    outgoing.body = json::write(*request.body);
  }

  net::http_client_options options;
  options.connect_timeout = k_edge_connect_limit;
  options.total_timeout = k_edge_total_limit + k_backstop_margin;
  options.tls = client.options().tls;
  options.resolve = client.options().resolve;
  // The 15 s are measured on the client's clock; the HTTP client's own deadlines are a backstop.
  net::clock_bounded_client exchange(co_await boost::asio::this_coro::executor, std::move(options),
                                     client.clock(), k_edge_total_limit);
  if (!exchange.ready())
    co_return EdgeError::create("invalid_configuration", "The HTTP client could not be made");
  auto& http = exchange.client();
  const auto transport_error = [&exchange](const net::net_error& error) {
    if (!exchange.timed_out())
      return error;
    return net::make_net_error(net::net_error_kind::timeout,
                               "The device-auth request did not finish within 15 s");
  };

  auto head = co_await http.send(std::move(outgoing));
  if (!head) {
    co_await exchange.finish();
    const auto error = transport_error(head.error());
    if (error.kind == net::net_error_kind::cancelled)
      co_return EdgeError::network(error);
    write_line("network failure path=" + path + " error=" + error.message);
    co_return EdgeError::network(error);
  }
  const unsigned status = head->status;
  if (status >= 300 && status <= 399) {
    co_await exchange.finish();
    co_return EdgeError::create("redirect_rejected", "Edge redirects are not allowed");
  }
  write_line("response path=" + path + " status=" + std::to_string(status));

  auto body = co_await http.read_body(k_edge_body_limit);
  co_await exchange.finish();
  if (!body) {
    if (body.error().kind == net::net_error_kind::body_too_large)
      co_return EdgeError::create("response_too_large", "Edge response is too large");
    co_return EdgeError::network(transport_error(body.error()));
  }
  if (status >= 200 && status <= 299)
    co_return edge_body(boost::system::in_place_value, std::move(*body));
  co_return edge_error_from_envelope(static_cast<std::uint16_t>(status), *body);
}

}  // namespace quillora::device_auth
