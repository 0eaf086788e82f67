// The edge client's transport: base URL rules, where requests go, body cap, redirects, the error
// envelope, the diagnostic lines and the time limits, against the scripted fake server.
#include "backend/device_auth/edge_client.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/device_auth/tests/edge_fixture.hpp"
#include "backend/runtime/spawn.hpp"
#include "testing/holding_server.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::device_auth {
namespace {

using namespace std::chrono_literals;
using namespace edge_testing;
using framing = quillora::testing::relay_response::framing;
using any_result = boost::system::result<boost::json::value, EdgeError>;

edge_request get(std::string path) {
  edge_request request;
  request.path = std::move(path);
  return request;
}

// A valid JSON answer padded with white space to exactly `size` bytes.
std::string padded(std::size_t size) {
  std::string body = "{}";
  body.resize(size, ' ');
  return body;
}

TEST(EdgeClientCreate, BaseUrlRules) {
  runtime::manual_clock clock;
  struct url_case {
    std::string text;
    std::string code;  // empty: accepted
    std::string base;  // the normalised base when accepted
  };
  const url_case cases[] = {
      {"https://fn.example.com/functions/v1/device-auth", "",
       "https://fn.example.com/functions/v1/device-auth/"},
      {"https://fn.example.com/functions/v1/device-auth/", "",
       "https://fn.example.com/functions/v1/device-auth/"},
      {"https://fn.example.com", "", "https://fn.example.com/"},
      {"HTTPS://fn.example.com:8443/fn", "", "https://fn.example.com:8443/fn/"},
      {"http://localhost/fn", "", "http://localhost/fn/"},
      {"http://LocalHost:8080/fn", "", "http://LocalHost:8080/fn/"},
      {"http://127.0.0.1:54321/fn", "", "http://127.0.0.1:54321/fn/"},
      {"http://127.0.0.1/", "", "http://127.0.0.1/"},
      {"http://[::1]/fn", "", "http://[::1]/fn/"},
      {"http://[::1]:9/fn", "", "http://[::1]:9/fn/"},
      // Loopback, and plain http elsewhere in the program, but not for device sign-in.
      {"http://127.0.0.2/fn", "invalid_edge_url", ""},
      {"http://127.1/fn", "invalid_edge_url", ""},
      {"http://fn.example.com/fn", "invalid_edge_url", ""},
      {"http://localhost.example.com/fn", "invalid_edge_url", ""},
      {"ftp://localhost/fn", "invalid_edge_url", ""},
      {"wss://fn.example.com/fn", "invalid_edge_url", ""},
      {"not a url", "invalid_configuration", ""},
      {"", "invalid_configuration", ""},
      {"/functions/v1/device-auth", "invalid_configuration", ""},
      {"https://fn.example.com:99999/fn", "invalid_configuration", ""},
      {"https://fn.example.com:443x/fn", "invalid_configuration", ""},
      {"https:///fn", "invalid_configuration", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto made = EdgeClient::create(c.text, clock);
    if (c.code.empty()) {
      ASSERT_TRUE(made) << made.error().code << ": " << made.error().message;
      EXPECT_EQ((*made)->base_url().buffer(), c.base);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_FALSE(made.error().status);
    if (c.code == "invalid_edge_url") {
      EXPECT_EQ(made.error().message, "Edge URL must use HTTPS");
    } else {
      EXPECT_FALSE(made.error().message.empty());
    }
  }
}

TEST(EdgeClientCreate, ABadExtraTrustAnchorFailsAtConstruction) {
  runtime::manual_clock clock;
  edge_client_options options;
  options.tls.extra_trust_anchor_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n";
  const auto made = EdgeClient::create("https://fn.example.com/fn", clock, options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "invalid_configuration");
}

class EdgeExchangeTest : public EdgeFixture {
 protected:
  any_result exchange_any(std::shared_ptr<EdgeClient> with, edge_request request) {
    return run(edge_exchange<boost::json::value>(*with, std::move(request)));
  }
  any_result exchange_any(edge_request request) {
    return exchange_any(client(), std::move(request));
  }
  any_result answered(quillora::testing::relay_response response, std::string path = "challenges") {
    m_relay->add_response(std::move(response));
    return exchange_any(get(std::move(path)));
  }
};

// Paths are appended to the base's encoded path as they stand: never resolved, so the last
// segment of the base stays, nothing is decoded, and the base's query and fragment are dropped.
TEST_F(EdgeExchangeTest, PathsGoBeneathTheBase) {
  struct path_case {
    std::string base;
    std::string path;
    std::string target;
  };
  const path_case cases[] = {
      {base(), "challenges", "/functions/v1/device-auth/challenges"},
      {base("/functions/v1/device-auth/"), "challenges", "/functions/v1/device-auth/challenges"},
      {base(""), "challenges", "/challenges"},
      {base("/functions/v1/device-auth?region=eu#top"), "refresh",
       "/functions/v1/device-auth/refresh"},
      {base("/fn%2Fv1/device-auth"), "challenges/a%2Fb/status",
       "/fn%2Fv1/device-auth/challenges/a%2Fb/status"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.base + " + " + c.path);
    m_relay->add_response(ok("{}"));
    const auto got = exchange_any(make_client(c.base), get(c.path));
    ASSERT_TRUE(got) << got.error().code << ": " << got.error().message;
    ASSERT_EQ(m_relay->request_count(), i + 1);
    EXPECT_EQ(m_relay->request(i).target, c.target);
    // The line names the relative path only, never the base or its query.
    EXPECT_EQ(m_lines, request_line("GET", c.path) + response_line(c.path, 200));
  }
}

TEST_F(EdgeExchangeTest, BodiesAreCappedAt64KiBHoweverFramed) {
  struct size_case {
    std::size_t size;
    framing body_framing;
    bool accepted;
  };
  const size_case cases[] = {
      {65536, framing::content_length, true},  {65537, framing::content_length, false},
      {65536, framing::chunked, true},         {65537, framing::chunked, false},
      {65536, framing::close_delimited, true}, {65537, framing::close_delimited, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, framing " +
                 std::to_string(static_cast<int>(c.body_framing)));
    auto response = ok(padded(c.size));
    response.body_framing = c.body_framing;
    const auto got = answered(std::move(response));
    if (c.accepted) {
      EXPECT_TRUE(got) << got.error().code;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), EdgeError::create("response_too_large", "Edge response is too large"));
    }
    EXPECT_EQ(m_lines, request_line("GET", "challenges") + response_line("challenges", 200));
  }

  // A declared length over the cap is refused before the body is read: this server sends no
  // body byte and then holds the connection open.
  auto announced = ok("{}");
  announced.declared_length = 65537;
  announced.stall_after_body_bytes = 0;
  auto got = answered(std::move(announced));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "response_too_large");

  // Size is judged before the status: an oversized refusal has no status.
  got = answered(
      answer(400, R"({"error":{"code":"big","message":")" + std::string(70000, 'x') + R"("}})"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EdgeError::create("response_too_large", "Edge response is too large"));
}

TEST_F(EdgeExchangeTest, RedirectsAreRefusedUnread) {
  for (const unsigned status : {300u, 301u, 302u, 304u, 307u, 308u, 399u}) {
    SCOPED_TRACE(status);
    auto response = answer(status, R"({"error":{"code":"moved","message":"Moved."}})");
    response.headers.emplace_back("Location", m_relay->url("/elsewhere"));
    const auto before = m_relay->request_count();
    const auto got = answered(std::move(response));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              EdgeError::create("redirect_rejected", "Edge redirects are not allowed"));
    EXPECT_EQ(m_relay->request_count(), before + 1);  // nothing followed
    EXPECT_EQ(m_lines, request_line("GET", "challenges"));
  }
}

TEST_F(EdgeExchangeTest, StatusesOutsideSuccessReadTheEnvelope) {
  struct envelope_case {
    unsigned status;
    std::string body;
    EdgeError expected;
  };
  const envelope_case cases[] = {
      {401, R"({"error":{"code":"device_revoked","message":"This desktop was signed out."}})",
       EdgeError::with_status(401, "device_revoked", "This desktop was signed out.")},
      {409, R"({"code":"challenge_conflict","message":"Already approved."})",
       EdgeError::with_status(409, "challenge_conflict", "Already approved.")},
      {400, R"({"error":"bad_request"})",
       EdgeError::with_status(400, "edge_error", "Edge request failed")},
      {400, R"({"error":{"code":17,"message":"Bad."}})",
       EdgeError::with_status(400, "edge_error", "Bad.")},
      {500, "<html><body>Internal error</body></html>",
       EdgeError::with_status(500, "edge_error", "Edge request failed")},
      {404, "", EdgeError::with_status(404, "edge_error", "Edge request failed")},
      {503, "", EdgeError::with_status(503, "edge_error", "Edge request failed")},
      {101, "", EdgeError::with_status(101, "edge_error", "Edge request failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto got = answered(answer(c.status, c.body));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_EQ(m_lines, request_line("GET", "challenges") + response_line("challenges", c.status));
  }
  // The edges of success.
  for (const unsigned status : {200u, 204u, 299u}) {
    SCOPED_TRACE(status);
    const auto got = answered(answer(status, status == 204 ? "" : "{}"));
    if (status == 204) {
      EXPECT_EQ(got.error(), invalid_edge_response());  // an empty body is no JSON value
    } else {
      EXPECT_TRUE(got);
    }
  }
}

TEST_F(EdgeExchangeTest, TransportFailuresAreNetworkErrors) {
  // Nothing listens on a port that was just closed.
  std::string closed_base;
  {
    quillora::testing::fake_relay gone;
    closed_base = gone.url("/fn");
  }
  auto got = exchange_any(make_client(closed_base), get("challenges"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "network_error");
  EXPECT_FALSE(got.error().status);
  EXPECT_FALSE(got.error().message.empty());
  EXPECT_EQ(m_lines, request_line("GET", "challenges") +
                         "[quillora:device-auth-http] network failure path=challenges error=" +
                         got.error().message + "\n");

  // A header that would split the request fails before anything is sent, without its value.
  edge_request split = get("challenges/c/status");
  split.headers.push_back(
      net::make_sensitive_header("X-Poll-Secret", secret_text("ps") + "\r\nX: 1"));
  got = exchange_any(std::move(split));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "network_error");
  EXPECT_EQ(m_relay->request_count(), 0u);
  EXPECT_NE(m_lines.find("network failure path=challenges/c/status error="), std::string::npos);
  EXPECT_EQ(got.error().message.find(k_secret_marker), std::string::npos);
  EXPECT_EQ(m_lines.find(k_secret_marker), std::string::npos);

  // The server closes without an answer.
  auto dropped = ok("{}");
  dropped.drop_without_answer = true;
  got = answered(std::move(dropped));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "network_error");
  EXPECT_NE(m_lines.find("network failure path=challenges"), std::string::npos);
}

// The 15 s limit in virtual time: nothing ends it before, it ends the request at once when it
// passes, in whichever phase the request waits.
TEST_F(EdgeExchangeTest, FifteenSecondLimitOnTheClock) {
  struct phase_case {
    const char* why;
    quillora::testing::relay_response response;
    std::string lines;  // beside the request line
  };
  auto silent = ok("{}");
  silent.delay_before_head = 1h;
  auto stalled = ok(R"({"status":"pending","padding":"0123456789"})");
  stalled.stall_after_body_bytes = 10;
  const phase_case cases[] = {
      {"no head", silent,
       "[quillora:device-auth-http] network failure path=challenges error="
       "The device-auth request did not finish within 15 s\n"},
      {"a body that stalls", stalled, response_line("challenges", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    m_relay->add_response(c.response);
    const auto before = m_relay->request_count();
    ::testing::internal::CaptureStderr();
    auto pending = start(edge_exchange<boost::json::value>(*client(), get("challenges")));
    ASSERT_TRUE(wait_for_sleepers(1));
    ASSERT_TRUE(m_relay->wait_for_requests(before + 1, 10s));
    m_clock.advance(k_edge_total_limit - 1ms);
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    m_clock.advance(1ms);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto got = pending.get();
    m_lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EdgeError::create("network_error",
                                             "The device-auth request did not finish within 15 s"));
    EXPECT_EQ(m_lines, request_line("GET", "challenges") + c.lines);
  }
}

TEST_F(EdgeExchangeTest, ABodyCutShortFailsAtOnce) {
  auto cut = ok(R"({"status":"pending","padding":"0123456789"})");
  cut.stall_after_body_bytes = 10;
  cut.stall_duration = 0ms;
  const auto started = m_clock.steady_now();
  const auto got = answered(std::move(cut));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "network_error");
  EXPECT_NE(got.error().message, "The device-auth request did not finish within 15 s");
  EXPECT_EQ(m_clock.steady_now(), started);
  // A failed body read writes no line of its own.
  EXPECT_EQ(m_lines, request_line("GET", "challenges") + response_line("challenges", 200));
}

// A caller that abandons the request (a reset cancels the poll task) ends it at once: no result
// reaches it and no further line is written.
TEST_F(EdgeExchangeTest, CancellingTheCallerEndsTheRequestAtOnce) {
  auto silent = ok("{}");
  silent.delay_before_head = 1h;
  m_relay->add_response(silent);
  ::testing::internal::CaptureStderr();
  auto task = runtime::spawn(m_pool.executor(),
                             edge_exchange<boost::json::value>(*client(), get("challenges")));
  ASSERT_TRUE(m_relay->wait_for_requests(1, 10s));
  task.abort();
  auto join = [&task]() -> boost::asio::awaitable<bool> {
    co_return (co_await task.join()).cancelled();
  };
  const bool cancelled = quillora::testing::run_awaitable(m_pool.executor(), join(), 10s);
  m_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(m_lines, request_line("GET", "challenges"));
  // The limit's sleep went with it.
  EXPECT_TRUE(wait_for_sleepers(0));
}

TEST_F(EdgeExchangeTest, WorksOverTls) {
  const auto& certificates = quillora::testing::get_test_certificates();
  quillora::testing::fake_relay secure(certificates.localhost);
  edge_client_options options;
  options.tls.extra_trust_anchor_pem = certificates.authority_pem;
  secure.add_response(ok(R"({"ok":true})"));
  const auto got = exchange_any(make_client(secure.url("/functions/v1/device-auth"), options),
                                get("challenges"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(secure.request(0).target, "/functions/v1/device-auth/challenges");
  EXPECT_EQ(secure.request(0).server_name, "localhost");

  // A server whose certificate no anchor trusts.
  quillora::testing::fake_relay untrusted(certificates.untrusted);
  const auto refused = exchange_any(make_client(untrusted.url("/fn"), options), get("challenges"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network_error");
  EXPECT_EQ(untrusted.request_count(), 0u);
}

// The one test on the real clock: a TLS server that accepts and never answers is given up at the
// 5 s connect limit (the manual clock, which holds the 15 s limit, never moves here).
TEST_F(EdgeExchangeTest, ConnectLimitIsFiveSecondsInRealTime) {
  quillora::testing::holding_server holding;
  const auto started = std::chrono::steady_clock::now();
  const auto got =
      exchange_any(make_client("https://127.0.0.1:" + std::to_string(holding.port()) + "/fn"),
                   get("challenges"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "network_error");
  EXPECT_GE(elapsed, k_edge_connect_limit - 100ms);
  EXPECT_LT(elapsed, k_edge_connect_limit + 4s);
  EXPECT_GE(holding.connection_count(), 1u);
  EXPECT_NE(m_lines.find("network failure path=challenges"), std::string::npos);
}

}  // namespace
}  // namespace quillora::device_auth
