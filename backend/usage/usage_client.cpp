#include "backend/usage/usage_client.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/http_client.hpp"
#include "backend/net/http_header.hpp"
#include "backend/net/local_host.hpp"
#include "backend/net/net_error.hpp"
#include "backend/net/url_parse.hpp"
#include "backend/runtime/spawn.hpp"

namespace quillora::usage {

namespace {

using boost::asio::awaitable;
using boost::system::result;
using device_auth::EdgeError;
namespace http = boost::beast::http;

constexpr std::string_view k_device_auth_suffix = "/device-auth";

// How much later than the limit the HTTP client's own real-time deadlines fall.
constexpr std::chrono::seconds k_backstop_margin{1};

// Plain http is for these two host texts exactly, on top of the program's local-host rule.
bool is_plain_http_host(std::string_view host) {
  return net::is_local_host(host) && (host == "127.0.0.1" || host == "localhost");
}

// Ends the limit task and closes the connection when the exchange is left in any way.
struct abandon_guard {
  runtime::join_handle<void>& limit;
  std::shared_ptr<net::http_client> http;

  abandon_guard(runtime::join_handle<void>& task, std::shared_ptr<net::http_client> client)
      : limit(task), http(std::move(client)) {}
  abandon_guard(const abandon_guard&) = delete;
  abandon_guard& operator=(const abandon_guard&) = delete;
  ~abandon_guard() {
    limit.abort();
    http->close();
  }
};

template <class R>
result<R, EdgeError> decoded(result<std::string, EdgeError> body) {
  if (!body)
    return std::move(body).error();
  return decode_usage_answer<R>(*body);
}

}  // namespace

UsageClient::UsageClient(boost::urls::url endpoint, runtime::clock& clock,
                         usage_client_options options)
    : m_endpoint(std::move(endpoint)), m_clock(clock), m_options(std::move(options)) {}

result<std::shared_ptr<UsageClient>, EdgeError> UsageClient::create(std::string_view functions_url,
                                                                    runtime::clock& clock,
                                                                    usage_client_options options) {
  std::string text(functions_url);
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  if (std::string_view(text).ends_with(k_device_auth_suffix))
    text.resize(text.size() - k_device_auth_suffix.size());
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
  if (method == http::verb::post) {
    request.headers.push_back(net::make_header("Content-Type", "application/json"));
    request.body = std::move(body);
  }

  net::http_client_options options;
  options.connect_timeout = k_usage_request_limit + k_backstop_margin;
  options.total_timeout = k_usage_request_limit + k_backstop_margin;
  options.tls = m_options.tls;
  options.resolve = m_options.resolve;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Shared with the task that enforces the limit.
  std::shared_ptr<net::http_client> http;
  try {
    http = std::make_shared<net::http_client>(executor, std::move(options));
  } catch (const std::exception&) {
    co_return EdgeError::create("invalid_configuration", "The HTTP client could not be made");
  }

  // When the limit passes, the client is closed, which ends whatever it waits for at once; the
  // step that was waiting then fails, and the flag gives its error the limit's wording.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto& clock = m_clock;
  const auto deadline = clock.steady_now() + k_usage_request_limit;
  auto limit = [http, timed_out, &clock, deadline]() -> awaitable<void> {
    co_await clock.sleep_until(deadline);
    timed_out->store(true);
    http->close();
  };
  auto limit_task = runtime::spawn(executor, std::move(limit));
  const abandon_guard abandon{limit_task, http};
  const auto transport_error = [&timed_out](const net::net_error& error) {
    if (!timed_out->load())
      return EdgeError::network(error);
    return EdgeError::network(net::make_net_error(net::net_error_kind::timeout,
                                                  "The usage request did not finish within 5 s"));
  };
  auto finish = [&limit_task]() -> awaitable<void> {
    limit_task.abort();
    (void)co_await limit_task.join();  // nothing of this exchange touches the clock after it
  };

  auto head = co_await http->send(std::move(request));
  if (!head) {
    co_await finish();
    co_return transport_error(head.error());
  }
  const unsigned status = head->status;
  auto answer = co_await http->read_body(k_usage_body_limit);
  co_await finish();
  if (!answer) {
    if (answer.error().kind == net::net_error_kind::body_too_large)
      co_return EdgeError::create("invalid_response", "Usage service response is too large");
    co_return transport_error(answer.error());
  }
  if (status >= 200 && status <= 299)
    co_return result<std::string, EdgeError>(boost::system::in_place_value, std::move(*answer));
  co_return usage_rejection(static_cast<std::uint16_t>(status), *answer);
}

}  // namespace quillora::usage
