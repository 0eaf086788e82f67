/*
 * Turns a method, a path and optional credentials into one signed HTTP exchange with the relay,
 * and its outcome into a body or a `DesktopAuthError`. `DesktopApiClient::create` checks the
 * configuration once; afterwards requests read the client's base URL, key, clock and options
 * without changing them. `send_signed_request` resolves the path through `desktop_request_url`,
 * signs the resolved path, sends it on a connection of its own, and judges the status after the
 * body has been read. `entitlements` is one such request with a bearer token and a decoder at the
 * end.
 */
#include "backend/auth/desktop_api_client.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "backend/auth/desktop_api_url.hpp"
#include "backend/auth/desktop_values.hpp"
#include "backend/net/clock_bounded_client.hpp"
#include "backend/net/http_client.hpp"
#include "backend/net/http_header.hpp"
#include "backend/net/url_parse.hpp"

namespace quillora::auth {

namespace {

using boost::asio::awaitable;
namespace http = boost::beast::http;

constexpr std::string_view k_entitlements_path = "/api/v1/desktop/entitlements";

// How much later than the request limit the HTTP client's own real-time deadline falls.
constexpr std::chrono::seconds k_backstop_margin{1};

// Characters a URL path may hold as they are (RFC 3986 pchar and "/"), "%" (an escape), and "?"
// and "#", which start a query or a fragment and so are refused after resolution.
bool keeps_as_is(char c) noexcept {
  constexpr std::string_view k_marks = "-._~!$&'()*+,;=:@/%?#";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         k_marks.find(c) != std::string_view::npos;
}

// Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". A "%" passes unchanged, which keeps an
// escape such as "%2F" from turning into "%252F".
std::string percent_encode_path(std::string_view path) {
  constexpr std::string_view k_digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (keeps_as_is(c)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(k_digits[b >> 4]);
    out.push_back(k_digits[b & 0x0F]);
  }
  return out;
}

// "." or "..", also with its dots percent-encoded.
int dot_segment_kind(std::string_view segment) noexcept {
  // Each pass consumes one dot, written as one character or three: ".%2E" counts 2. Any other
  // character makes it an ordinary segment. An empty segment also gives 0, so doubled slashes
  // inside a path are kept.
  int dots = 0;
  for (std::size_t i = 0; i < segment.size(); ++dots) {
    if (segment[i] == '.') {
      ++i;
    } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
               (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      i += 3;
    } else {
      return 0;
    }
  }
  return dots <= 2 ? dots : 0;
}

// An absolute path with its "." and ".." segments resolved, as a base's path "/" takes it: ".."
// never climbs above the root, and a path that ends in a dot segment keeps its final "/".
std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool ends_open = false;
  // The path must begin with "/", which is skipped here. For "/a/../b/." the loop keeps "a", drops
  // it at "..", keeps "b", and ends on a dot segment, giving "/b/". A plain trailing slash
  // survives as a last empty segment.
  std::size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const int dots = dot_segment_kind(segment);
    ends_open = dots != 0;
    if (dots == 2) {
      if (!kept.empty())
        kept.pop_back();
    } else if (dots == 0) {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    out += '/';
    out += segment;
  }
  // An empty result must still be a path, so "/.." becomes "/".
  if (ends_open || out.empty())
    out += '/';
  return out;
}

std::uint16_t effective_port(const boost::urls::url_view& url) noexcept {
  if (url.has_port() && !url.port().empty())
    return url.port_number();
  return url.scheme_id() == boost::urls::scheme::https ? 443 : 80;
}

// The flag wins over the error kind, so an exchange stopped by the clock's limit is reported as a
// timeout whatever error the HTTP client returned.
DesktopAuthError transport_failure(const net::net_error& error, bool timed_out) {
  if (timed_out || error.kind == net::net_error_kind::timeout)
    return DesktopAuthError::request_timeout();
  return DesktopAuthError::network_unavailable();
}

}  // namespace

// Checks nothing itself. `key()` dereferences the pointer, so a null key must be turned away
// beforehand, as `create` does.
DesktopApiClient::DesktopApiClient(boost::urls::url base,
                                   std::shared_ptr<const InstallationKey> key,
                                   runtime::clock& clock, desktop_api_client_options options)
    : m_base(std::move(base)),
      m_key(std::move(key)),
      m_clock(clock),
      m_options(std::move(options)) {}

desktop_result<std::shared_ptr<const DesktopApiClient>> DesktopApiClient::create(
    std::string_view relay_url, std::shared_ptr<const InstallationKey> key, runtime::clock& clock,
    desktop_api_client_options options) {
  auto base = validate_desktop_api_url(relay_url);
  if (!base || !key)
    return DesktopAuthError::desktop_api_unavailable();
  if (base->scheme_id() == boost::urls::scheme::https) {
    // The context is built just to prove that the TLS options work and is then dropped; requests
    // get the options themselves. A plain http base skips this step.
    if (!net::make_tls_client_context(options.tls))
      return DesktopAuthError::desktop_api_unavailable();
  }
  // `make_shared` constructs the object from outside the class, which is why the constructor is
  // public.
  return std::make_shared<const DesktopApiClient>(std::move(*base), std::move(key), clock,
                                                  std::move(options));
}

desktop_result<boost::urls::url> desktop_request_url(const boost::urls::url& base,
                                                     std::string_view path) {
  constexpr auto k_unavailable = DesktopAuthError::desktop_api_unavailable();
  // Without this, "//host/x" would parse as an authority followed by a path; stripped, it is the
  // relative path "host/x" under the base.
  while (path.starts_with('/'))
    path.remove_prefix(1);
  const std::string encoded = percent_encode_path(path);
  auto reference = boost::urls::parse_uri_reference(encoded);
  if (!reference || reference->has_query() || reference->has_fragment())
    return k_unavailable;
  boost::urls::url target;
  if (reference->has_scheme() || reference->has_authority()) {
    if (!boost::urls::resolve(base, *reference, target))
      return k_unavailable;
  } else {
    // A path alone: its dot segments go, and its escapes stay as they are (the library's own
    // resolution would decode them, "%2F" into a separator among them).
    target = base;
    target.set_encoded_path(without_dot_segments("/" + encoded));
  }
  // Scheme and host are compared as text or ids below, so the target's letter case is evened out
  // first.
  target.normalize_scheme();
  target.normalize_authority();
  if (target.scheme_id() != base.scheme_id() || !target.has_authority() ||
      target.encoded_host() != base.encoded_host() ||
      effective_port(target) != effective_port(base))
    return k_unavailable;
  // The path-only branch starts from a copy of the base, so this also catches a query, fragment or
  // user info carried over from there.
  if (target.has_query() || target.has_fragment() || target.has_userinfo())
    return k_unavailable;
  auto checked = net::parse_absolute_url(target.buffer());
  if (!checked)
    return k_unavailable;
  return std::move(*checked);
}

awaitable<desktop_result<std::string>> send_signed_request(
    const DesktopApiClient& client, http::verb method, std::string path,
    credentials::secret_string body, std::optional<std::string> installation,
    std::optional<credentials::secret_string> access_token,
    std::optional<unsigned> expected_status) {
  // The client is held by reference across the awaits below, so it must stay alive until this
  // coroutine ends.
  auto target = desktop_request_url(client.base_url(), path);
  if (!target)
    co_return target.error();
  auto& clock = client.clock();
  const std::string_view method_text = http::to_string(method);
  // Signing uses the resolved, encoded path rather than the `path` argument, so the signature
  // covers the path that goes out. It must come before `target` is moved into the request.
  auto signature =
      sign_request(client.key(), method_text, target->encoded_path(), body.expose(),
                   installation ? std::optional<std::string_view>(*installation) : std::nullopt,
                   clock.system_now());
  if (!signature)
    co_return DesktopAuthError::invalid_request();

  net::http_request request;
  request.method = method;
  request.url = std::move(*target);
  request.headers.push_back(net::make_header("X-Quillora-Timestamp", signature->timestamp));
  request.headers.push_back(net::make_header("X-Quillora-Nonce", signature->nonce));
  request.headers.push_back(net::make_header("X-Quillora-Signature", signature->signature));
  // The header takes the installation value returned with the signature, not the argument, so both
  // come from the same signing step.
  if (signature->installation)
    request.headers.push_back(
        net::make_header("X-Quillora-Installation", std::move(*signature->installation)));
  if (access_token) {
    request.headers.push_back(net::make_sensitive_header(
        "Authorization", "Bearer " + std::string(access_token->expose())));
  }
  // With an empty body neither the content type nor any bytes are set; "{}" counts as a body and
  // gets both.
  if (body.size() != 0) {
    request.headers.push_back(net::make_header("Content-Type", "application/json"));
    request.body = std::string(body.expose());
  }

  net::http_client_options options;
  options.connect_timeout = k_desktop_connect_limit;
  // This comes to 11 s, one more than the clock's limit, so with a clock running in real time the
  // 10 s limit falls first.
  options.total_timeout = k_desktop_request_limit + k_backstop_margin;
  options.tls = client.options().tls;
  options.resolve = client.options().resolve;
  // The 10 s are measured on the client's clock; the HTTP client's own deadlines are a backstop.
  net::clock_bounded_client exchange(co_await boost::asio::this_coro::executor, std::move(options),
                                     clock, k_desktop_request_limit);
  if (!exchange.ready())
    co_return DesktopAuthError::desktop_api_unavailable();
  auto& http_client = exchange.client();

  auto head = co_await http_client.send(std::move(request));
  if (!head) {
    // The exchange is finished before `timed_out` is read, here and after the body, so the flag is
    // consulted once the exchange has ended.
    co_await exchange.finish();
    co_return transport_failure(head.error(), exchange.timed_out());
  }
  const unsigned status = head->status;
  // The body is read whatever the status, because an error answer's body feeds
  // `desktop_error_from_answer`. A 500 with an oversized body therefore ends as
  // `invalid_response`, without its status.
  auto answer = co_await http_client.read_body(k_desktop_body_limit);
  co_await exchange.finish();
  if (!answer) {
    if (answer.error().kind == net::net_error_kind::body_too_large)
      co_return DesktopAuthError::invalid_response();
    co_return transport_failure(answer.error(), exchange.timed_out());
  }
  if (status < 200 || status > 299)
    co_return desktop_error_from_answer(static_cast<std::uint16_t>(status), *answer);
  // With 200 expected, a 204 is refused here, while a 401 has already left through the check
  // above. Without an expected status, any 2xx passes.
  if (expected_status && status != *expected_status)
    co_return DesktopAuthError::invalid_response();
  co_return desktop_result<std::string>(boost::system::in_place_value, std::move(*answer));
}

awaitable<desktop_result<AccountEntitlementWire>> DesktopApiClient::entitlements(
    std::string registered_id, credentials::secret_string access_token) const {
  // Both values are checked before they are moved into the request, so a malformed id or token
  // costs no network traffic.
  if (!is_canonical_uuid(registered_id) || !is_token_text(access_token.expose()))
    co_return DesktopAuthError::invalid_response();
  auto body = co_await send_signed_request(*this, http::verb::get, std::string(k_entitlements_path),
                                           credentials::secret_string(), std::move(registered_id),
                                           std::move(access_token), 200);
  if (!body)
    co_return body.error();
  co_return decode_entitlements(*body);
}

}  // namespace quillora::auth
