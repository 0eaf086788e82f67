// The one-port relay fake, over http and over TLS with a certificate made for this run: HTTP
// requests and "/ws/tts" upgrades on the same port reach their own scripts and records, one
// connection after the other, and a speech reply can carry the request id the client sent.

#include "testing/fake_relay_origin.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "backend/net/http_client.hpp"
#include "backend/net/url_parse.hpp"
#include "backend/net/websocket_connection.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::testing {
namespace {

using namespace std::chrono_literals;

class FakeRelayOriginTest : public ::testing::TestWithParam<bool> {
 protected:
  FakeRelayOriginTest()
      : m_origin(GetParam() ? std::optional<pem_identity>(get_test_certificates().localhost)
                            : std::nullopt) {}

  net::tls_options tls() const {
    net::tls_options o;
    o.extra_trust_anchor_pem = get_test_certificates().authority_pem;
    return o;
  }

  unsigned post(const std::string& path) {
    net::http_request request;
    request.method = boost::beast::http::verb::post;
    request.url = boost::urls::parse_uri(m_origin.url(path)).value();
    request.body = "{}";
    net::http_client_options options;
    options.tls = tls();
    auto response =
        run_awaitable(m_pool.executor(),
                      net::http_fetch(m_pool.executor(), std::move(request), options, 4096), 30s);
    EXPECT_TRUE(response.has_value());
    return response ? response->head.status : 0;
  }

  // Connects to `path` with the request frame and returns the text the script answered.
  std::string converse(const std::string& path, const std::string& request_frame) {
    const auto base = m_origin.url(path);
    auto url = net::parse_absolute_url((GetParam() ? "wss" : "ws") + base.substr(base.find(':')));
    EXPECT_TRUE(url.has_value());
    auto body = [](boost::urls::url url, net::tls_options tls,
                   std::string frame) -> boost::asio::awaitable<std::string> {
      net::websocket_options options;
      options.tls = std::move(tls);
      const auto executor = co_await boost::asio::this_coro::executor;
      auto opened =
          co_await net::websocket_connection::connect(executor, std::move(url), {}, options);
      if (!opened)
        co_return "refused: " + opened.error().message;
      auto socket = std::move(*opened);
      (void)co_await socket->write_text(std::move(frame));
      auto event = co_await socket->read();
      (void)co_await socket->write_close();
      co_return event.payload;
    };
    return run_awaitable(m_pool.executor(), body(*url, tls(), request_frame), 30s);
  }

  io_thread_pool m_pool{2};
  fake_relay_origin m_origin;
};

TEST_P(FakeRelayOriginTest, ServesTheHttpRoutesAndTheSpeechSocketOnOnePort) {
  relay_response created;
  created.status = 201;
  m_origin.http().add_response(created);
  m_origin.speech().add_script(
      {ws_step::wait_frames{1}, ws_step::send_text{R"({"requestId":"{{requestId}}","n":1})"}});

  EXPECT_EQ(post("/api/v1/soniox/temp-key"), 201u);
  EXPECT_EQ(converse("/ws/tts?v=1", R"({"type":"synthesize","requestId":"tts_abc","text":"x"})"),
            R"({"requestId":"tts_abc","n":1})");
  // Nothing scripted is left: a request gets the HTTP fake's 404; an upgrade elsewhere is an
  // HTTP request like any other.
  EXPECT_EQ(post("/api/v1/desktop/pairings"), 404u);
  EXPECT_TRUE(converse("/ws/other", "{}").starts_with("refused: "));

  ASSERT_EQ(m_origin.http().request_count(), 3u);
  EXPECT_EQ(m_origin.http().request(0).target, "/api/v1/soniox/temp-key");
  EXPECT_EQ(m_origin.http().request(1).target, "/api/v1/desktop/pairings");
  EXPECT_EQ(m_origin.http().request(2).target, "/ws/other");
  ASSERT_EQ(m_origin.speech().connection_count(), 1u);
  const auto speech = m_origin.speech().connection(0);
  EXPECT_EQ(speech.target, "/ws/tts?v=1");
  ASSERT_FALSE(speech.frames.empty());
  EXPECT_EQ(speech.frames[0].payload, R"({"type":"synthesize","requestId":"tts_abc","text":"x"})");
}

INSTANTIATE_TEST_SUITE_P(Transports, FakeRelayOriginTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quillora::testing
