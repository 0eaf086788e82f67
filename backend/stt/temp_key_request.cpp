#include "backend/stt/temp_key_request.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "backend/error/codes.hpp"
#include "backend/json/writer.hpp"
#include "backend/net/http_header.hpp"
#include "backend/net/local_host.hpp"

namespace quillora::stt {

namespace {

using boost::asio::awaitable;
using boost::system::result;

std::string request_body(std::string_view lease_id)
{
    boost::json::object body;
    body["lease_id"] = lease_id;
    body["usage_type"] = k_temp_key_usage_type;
    return json::write(body);
}

}  // namespace

result<boost::urls::url, error::AppError> temp_key_endpoint(std::string_view relay_url)
{
    auto base = boost::urls::parse_uri(relay_url);
    if (!base) return error::invalid_endpoint_url();
    const auto scheme = base->scheme_id();
    const bool secure = scheme == boost::urls::scheme::https;
    const bool local_plain = scheme == boost::urls::scheme::http && net::is_local_host(base->host());
    if (!secure && !local_plain) return error::invalid_endpoint_scheme();

    auto reference = boost::urls::parse_relative_ref(k_temp_key_path);
    if (!reference) return error::invalid_endpoint_url();
    boost::urls::url target;
    if (!boost::urls::resolve(*base, *reference, target)) return error::invalid_endpoint_url();
    return target;
}

awaitable<result<std::string, error::AppError>> read_temp_key_body(net::http_client& client)
{
    std::string body;
    for (;;) {
        auto chunk = co_await client.read_body_chunk();
        if (!chunk) co_return error::temp_key_response_unreadable();
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > k_temp_key_body_limit) co_return error::temp_key_response_too_large();
        body += **chunk;
    }
    // In place: a text would also convert to the error type.
    co_return result<std::string, error::AppError>(boost::system::in_place_value, std::move(body));
}

awaitable<result<TempKey, error::AppError>> request_temp_key(std::string relay_url, std::string lease_id,
                                                             credentials::secret_string proof, runtime::clock& clock,
                                                             TempKeyRequestOptions options)
{
    auto endpoint = temp_key_endpoint(relay_url);
    if (!endpoint) co_return endpoint.error();

    net::http_client_options client_options;
    client_options.connect_timeout = options.timeout;
    client_options.total_timeout = options.timeout;
    client_options.tls = std::move(options.tls);
    const auto executor = co_await boost::asio::this_coro::executor;
    std::unique_ptr<net::http_client> client;
    try {
        client = std::make_unique<net::http_client>(executor, std::move(client_options));
    } catch (const std::exception&) {
        co_return error::temp_key_client_failed();
    }

    net::http_request request;
    request.method = boost::beast::http::verb::post;
    request.url = std::move(*endpoint);
    request.headers.push_back(net::make_sensitive_header("Authorization", "Bearer " + std::string(proof.expose())));
    request.headers.push_back(net::make_header("Content-Type", "application/json"));
    request.body = request_body(lease_id);

    auto head = co_await client->send(std::move(request));
    if (!head) co_return error::temp_key_request_failed();
    if (head->status < 200 || head->status > 299) co_return error::temp_key_request_status(head->status);

    auto body = co_await read_temp_key_body(*client);
    if (!body) co_return body.error();
    co_return temp_key_from_body(*body, clock.system_now());
}

}  // namespace quillora::stt
