#include "backend/stt/temp_key_request.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "backend/json/writer.hpp"
#include "backend/net/clock_bounded_client.hpp"
#include "backend/net/http_header.hpp"
#include "backend/net/local_host.hpp"
#include "backend/net/url_parse.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

namespace {

using boost::asio::awaitable;
using boost::system::result;

// How much later than the limit the client's own real-time deadlines fall.
constexpr std::chrono::seconds k_backstop_margin{1};

// Sends the request and reads a success answer's body.
awaitable<result<std::string, error::AppError>> send_and_read(net::http_client& client,
                                                              net::http_request request) {
  auto head = co_await client.send(std::move(request));
  if (!head)
    co_return temp_key_request_failed();
  if (head->status < 200 || head->status > 299)
    co_return temp_key_request_status(head->status);
  co_return co_await read_temp_key_body(client);
}

std::string request_body(std::string_view lease_id) {
  boost::json::object body;
  body["lease_id"] = lease_id;
  body["usage_type"] = k_temp_key_usage_type;
  return json::write(body);
}

}  // namespace

result<boost::urls::url, error::AppError> temp_key_endpoint(std::string_view relay_url) {
  auto base = net::parse_absolute_url(relay_url);
  if (!base)
    return invalid_endpoint_url();
  const auto scheme = base->scheme_id();
  const bool secure = scheme == boost::urls::scheme::https;
  const bool local_plain = scheme == boost::urls::scheme::http && net::is_local_host(base->host());
  if (!secure && !local_plain)
    return invalid_endpoint_scheme();

  auto reference = boost::urls::parse_relative_ref(k_temp_key_path);
  if (!reference)
    return invalid_endpoint_url();
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target))
    return invalid_endpoint_url();
  // Read back through the one parse, so that the text and the parts agree for whoever reads
  // the text again.
  auto checked = net::parse_absolute_url(target.buffer());
  if (!checked)
    return invalid_endpoint_url();
  return std::move(*checked);
}

awaitable<result<std::string, error::AppError>> read_temp_key_body(net::http_client& client) {
  auto body = co_await client.read_body(k_temp_key_body_limit);
  if (!body) {
    if (body.error().kind == net::net_error_kind::body_too_large)
      co_return temp_key_response_too_large();
    co_return temp_key_response_unreadable();
  }
  // In place: a text would also convert to the error type.
  co_return result<std::string, error::AppError>(boost::system::in_place_value, std::move(*body));
}

awaitable<result<TempKey, error::AppError>> request_temp_key(std::string relay_url,
                                                             std::string lease_id,
                                                             credentials::secret_string proof,
                                                             runtime::clock& clock,
                                                             TempKeyRequestOptions options) {
  auto endpoint = temp_key_endpoint(relay_url);
  if (!endpoint)
    co_return endpoint.error();

  // The limit is measured on `clock` (below). The client's own deadlines fall a little later, on
  // the real clock, as a backstop.
  net::http_client_options client_options;
  client_options.connect_timeout = options.timeout + k_backstop_margin;
  client_options.total_timeout = options.timeout + k_backstop_margin;
  client_options.tls = std::move(options.tls);
  client_options.resolve = std::move(options.resolve);
  // When the limit passes, the client is closed, which ends whatever it is waiting for with an
  // error at once; the exchange below then fails as it would on any broken connection.
  net::clock_bounded_client exchange(co_await boost::asio::this_coro::executor,
                                     std::move(client_options), clock, options.timeout);
  if (!exchange.ready())
    co_return temp_key_client_failed();

  net::http_request request;
  request.method = boost::beast::http::verb::post;
  request.url = std::move(*endpoint);
  request.headers.push_back(
      net::make_sensitive_header("Authorization", "Bearer " + std::string(proof.expose())));
  request.headers.push_back(net::make_header("Content-Type", "application/json"));
  request.body = request_body(lease_id);

  auto body = co_await send_and_read(exchange.client(), std::move(request));
  co_await exchange.finish();  // it uses `clock`, which need not outlive this call
  if (!body)
    co_return body.error();
  co_return temp_key_from_body(*body, clock.system_now());
}

}  // namespace quillora::stt
