/*
 * Serves a speech WebSocket and ordinary HTTP on one port. The first request on a connection
 * decides which fake's state handles it, and the connection stays with that handler. Scripts and
 * records live in the two member fakes, whose state the handlers share.
 */
#include "testing/fake_relay_origin.hpp"

#include <memory>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "testing/fake_relay_origin_support.hpp"
#include "testing/fake_server_support.hpp"

namespace quillora::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr std::string_view k_speech_path = "/ws/tts";
// The largest request body the origin reads, as the HTTP fake.
constexpr std::size_t k_max_origin_request_body = 1024 * 1024;

// Both conditions must hold: a plain GET of the speech path, or an upgrade on another path, goes
// to the HTTP fake. The query is ignored: in "/ws/tts?a=1" the '?' is at 7, so the first 7
// characters are compared. Without a '?', `find` gives npos and the whole target is compared.
bool is_speech_upgrade(const http::request<http::string_body>& request) {
  if (!beast::websocket::is_upgrade(request)) {
    return false;
  }
  const std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?')) == k_speech_path;
}

// Reads the connection's first request and hands the connection to the fake it is for.
asio::awaitable<void> serve_origin(server_stream stream,
                                   std::shared_ptr<fake_provider::shared_state> speech,
                                   answer_chooser answers) {
  beast::flat_buffer buffer;
  auto first = co_await read_first_request(stream, buffer, k_max_origin_request_body);
  // Without a complete first request there is nothing to route, so neither fake is given the
  // connection.
  if (!first) {
    co_return;
  }
  auto request = std::move(*first);
  if (is_speech_upgrade(request)) {
    co_await serve_provider_request(std::move(stream), std::move(request), std::move(speech));
    co_return;
  }
  // The buffer goes along because it may already hold bytes that follow the first request;
  // dropping it would lose them.
  co_await serve_http_requests(std::move(stream), std::move(answers), std::move(buffer),
                               std::move(request));
}

}  // namespace

// The identity is copied three times, so all three servers speak TLS or none does. The handler
// captures the fakes' shared states rather than `this`.
fake_relay_origin::fake_relay_origin(std::optional<pem_identity> tls_identity)
    : m_speech(fake_provider_options{.tls_identity = tls_identity, .on_message = {}}),
      m_http(fake_relay_options{.tls_identity = tls_identity}),
      m_server(tls_identity) {
  serve_streams(m_server, [speech = m_speech.m_state,
                           answers = scripted_answers(m_http.m_state)](server_stream stream) {
    return serve_origin(std::move(stream), speech, answers);
  });
}

fake_relay_origin::~fake_relay_origin() {
  m_server.stop();
}

std::uint16_t fake_relay_origin::port() const noexcept {
  return m_server.port();
}

// The scheme is http or https even when `path` is the speech path.
std::string fake_relay_origin::url(std::string_view path) const {
  return m_server.url("http", "https", path);
}

}  // namespace quillora::testing
