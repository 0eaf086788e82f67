// The temporary-key request against the scripted fake relay (plain http on 127.0.0.1, one https
// case), and the endpoint rule.

#include "backend/stt/temp_key_request.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/clock.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/stt_errors.hpp"
#include "testing/fake_relay.hpp"
#include "testing/gated_resolver.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::stt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using key_result = boost::system::result<TempKey, error::AppError>;

// The manual clock's wall time starts at 2024-01-01T00:00:00Z.
const text::utc_time k_start(sys_days(year(2024) / 1 / 1));
constexpr const char* k_soon = "2024-01-01T00:05:00Z";

std::string answer(const std::string& key, const std::string& expiry = k_soon) {
  return R"({"api_key":")" + key + R"(","expires_at":")" + expiry + R"("})";
}

quillora::testing::relay_response ok(std::string body, unsigned status = 200) {
  quillora::testing::relay_response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Pads a valid answer with white space after the object to exactly `size` bytes.
std::string padded_answer(std::size_t size) {
  std::string body = answer("temp:padded");
  body.resize(size, ' ');
  return body;
}

error::AppError status_error(unsigned status) {
  return error::AppError::create("temp_key_request_failed", "stt",
                                 "Temporary key request returned HTTP " + std::to_string(status),
                                 true, "Start a new STT session");
}

class TempKeyRequestTest : public ::testing::Test {
 protected:
  // On the manual clock unless another is given.
  key_result request(const std::string& relay_url, TempKeyRequestOptions options = {},
                     runtime::clock* clock = nullptr) {
    return quillora::testing::run_awaitable(
        m_pool.executor(),
        request_temp_key(relay_url, "lease-123", credentials::secret_string("proof-abc"),
                         clock != nullptr ? *clock : *m_clock, std::move(options)),
        20s);
  }

  key_result request_one(quillora::testing::relay_response response,
                         TempKeyRequestOptions options = {}) {
    m_relay->add_response(std::move(response));
    return request(m_relay->url("/rtt"), std::move(options));
  }

  key_result request_one(quillora::testing::relay_response response, TempKeyRequestOptions options,
                         runtime::clock& clock) {
    m_relay->add_response(std::move(response));
    return request(m_relay->url("/rtt"), std::move(options), &clock);
  }

  // True once the request's deadline sleeps on the manual clock.
  bool wait_for_sleeper() {
    (void)quillora::testing::poll_until(
        10s, [&] { return m_clock->sleeper_count() != 0; }, 1ms);
    return m_clock->sleeper_count() == 1;
  }

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::optional<quillora::testing::fake_relay> m_relay{std::in_place};
};

TEST_F(TempKeyRequestTest, PostsTheLeaseWithTheBearerProof) {
  // A relay URL with a path, a bare origin, and one with a query and a fragment all reach the
  // same endpoint.
  const std::vector<std::string> relays = {m_relay->url("/rtt"), m_relay->url(""),
                                           m_relay->url("/rtt?region=eu#x")};
  for (std::size_t i = 0; i < relays.size(); ++i) {
    SCOPED_TRACE(relays[i]);
    m_relay->add_response(ok(answer("temp:relay-key-1")));
    const auto key = request(relays[i]);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->api_key.expose(), "temp:relay-key-1");
    EXPECT_EQ(key->expires_at, k_start + 5min);

    ASSERT_EQ(m_relay->request_count(), i + 1);
    const auto seen = m_relay->request(i);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v1/soniox/temp-key");
    EXPECT_EQ(seen.header_count("Authorization"), 1u);
    EXPECT_EQ(seen.header("Authorization"), "Bearer proof-abc");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, R"({"lease_id":"lease-123","usage_type":"transcribe_websocket"})");
  }
}

TEST_F(TempKeyRequestTest, StatusesOutsideSuccessAreRefused) {
  struct status_case {
    quillora::testing::relay_response response;
    std::optional<unsigned> refused_with;  // none: accepted
  };
  auto redirect = ok("", 302);
  redirect.headers = {{"Location", m_relay->url("/elsewhere")}};
  const status_case cases[] = {
      {ok(answer("temp:a")), std::nullopt},
      {ok(answer("temp:b"), 201), std::nullopt},
      {redirect, 302},
      {ok(R"({"error":"forbidden"})", 403), 403},
      {ok(answer("temp:c"), 500), 500},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.status);
    const auto key = request_one(c.response);
    ++requests;
    if (!c.refused_with) {
      EXPECT_TRUE(key) << key.error().message;
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), status_error(*c.refused_with));
    }
    // A redirect is not followed: one request per answer.
    EXPECT_EQ(m_relay->request_count(), requests);
  }
}

TEST_F(TempKeyRequestTest, BodyIsLimitedTo64KiBHoweverItIsFramed) {
  using framing = quillora::testing::relay_response::framing;
  struct body_case {
    std::size_t size;
    framing body_framing;
    bool accepted;
  };
  const body_case cases[] = {
      {65536, framing::content_length, true},  {65537, framing::content_length, false},
      {65536, framing::chunked, true},         {65537, framing::chunked, false},
      {65536, framing::close_delimited, true}, {65537, framing::close_delimited, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, framing " +
                 std::to_string(static_cast<int>(c.body_framing)));
    auto response = ok(padded_answer(c.size));
    response.body_framing = c.body_framing;
    const auto key = request_one(std::move(response));
    if (c.accepted) {
      ASSERT_TRUE(key) << key.error().message;
      EXPECT_EQ(key->api_key.expose(), "temp:padded");
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), temp_key_response_too_large());
    }
  }

  // A declared length over the limit is refused at once: the relay sends no body byte and then
  // holds the connection open.
  auto announced = ok(answer("temp:announced"));
  announced.declared_length = k_temp_key_body_limit + 1;
  announced.stall_after_body_bytes = 0;
  const auto key = request_one(std::move(announced));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), temp_key_response_too_large());
}

// Which error each phase gives when the limit passes, and bodies that break off. The limit here
// is short and measured on the real clock (long enough that a loaded machine still sends the head
// and the first bytes within it); the five seconds themselves are tested in virtual time below.
TEST_F(TempKeyRequestTest, NoAnswerOrABrokenBodyInTime) {
  TempKeyRequestOptions quick;
  quick.timeout = 1500ms;
  auto& real = runtime::default_clock();

  auto slow_head = ok(answer("temp:late"));
  slow_head.delay_before_head = 1h;
  auto key = request_one(slow_head, quick, real);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), temp_key_request_failed());

  auto stalled_body = ok(answer("temp:late"));
  stalled_body.stall_after_body_bytes = 5;
  key = request_one(stalled_body, quick, real);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), temp_key_response_unreadable());

  auto short_body = ok(answer("temp:short"));
  short_body.declared_length = short_body.body.size() + 10;
  short_body.stall_after_body_bytes = short_body.body.size();
  short_body.stall_duration = 0ms;
  key = request_one(short_body, quick, real);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), temp_key_response_unreadable());

  quillora::testing::relay_response dropped;
  dropped.drop_without_answer = true;
  key = request_one(dropped, quick, real);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), temp_key_request_failed());
}

// The default limit, on the manual clock: a relay that never answers is still waited for just
// short of five seconds, and given up at five.
TEST_F(TempKeyRequestTest, FiveSecondLimitInVirtualTime) {
  auto silent = ok(answer("temp:late"));
  silent.delay_before_head = 1h;
  m_relay->add_response(silent);

  auto finished = quillora::testing::start_awaitable(
      m_pool.executor(), request_temp_key(m_relay->url("/rtt"), "lease-123",
                                          credentials::secret_string("proof-abc"), *m_clock));
  ASSERT_TRUE(m_relay->wait_for_requests(1, 10s)) << "the request never reached the relay";
  ASSERT_TRUE(wait_for_sleeper());

  m_clock->advance(k_temp_key_timeout - 1ms);
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout) << "gave up before the limit";

  m_clock->advance(1ms);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "still waiting past the limit";
  const auto key = finished.get();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), temp_key_request_failed());
}

// The limit covers the lookup of the relay's name as well: a resolver that has not answered by
// then (here: not until the test lets it) gives up at exactly five seconds, and its late answer
// leads to no request.
TEST_F(TempKeyRequestTest, FiveSecondLimitCoversASlowLookup) {
  quillora::testing::gated_resolver resolver;
  m_relay->add_response(ok(answer("temp:late")));
  TempKeyRequestOptions options;
  options.resolve = resolver.step();
  auto finished = quillora::testing::start_awaitable(
      m_pool.executor(),
      request_temp_key("http://localhost:" + std::to_string(m_relay->port()) + "/rtt", "lease-123",
                       credentials::secret_string("proof-abc"), *m_clock, options));
  ASSERT_TRUE(resolver.wait_for_lookups(1, 10s)) << "the relay's name was never looked up";
  ASSERT_TRUE(wait_for_sleeper());

  m_clock->advance(k_temp_key_timeout - 1ms);
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout) << "gave up before the limit";

  m_clock->advance(1ms);
  // The client's own real-time backstop falls a second after the limit, six seconds after the
  // start; a limit that misses the lookup is rescued by nothing sooner, and an answer that came
  // meanwhile would lead to a key.
  const bool ended_at_the_limit = finished.wait_for(3s) == std::future_status::ready;
  resolver.answer_all(m_relay->port());
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(ended_at_the_limit) << "the limit did not end the lookup";
  const auto key = finished.get();
  ASSERT_FALSE(key) << "a key came back after the limit";
  EXPECT_EQ(key.error(), temp_key_request_failed());
  EXPECT_EQ(m_relay->request_count(), 0u);
}

enum class answer_outcome { ok, response_invalid, expiry_invalid, key_invalid };

TEST_F(TempKeyRequestTest, AnswersAreCheckedAsTheRelaySendsThem) {
  struct answer_case {
    const char* name;
    std::string body;
    answer_outcome expected;
  };
  const std::string k256 = "temp:" + std::string(251, 'k');
  const answer_case cases[] = {
      {"object", answer("temp:k"), answer_outcome::ok},
      {"array form", R"(["temp:k","2024-01-01T00:05:00Z"])", answer_outcome::ok},
      {"additional key", R"({"api_key":"temp:k","expires_at":"2024-01-01T00:05:00Z","ttl":300})",
       answer_outcome::ok},
      {"duplicate key",
       R"({"api_key":"temp:k","api_key":"temp:k","expires_at":"2024-01-01T00:05:00Z"})",
       answer_outcome::response_invalid},
      {"missing expiry", R"({"api_key":"temp:k"})", answer_outcome::response_invalid},
      {"missing key", R"({"expires_at":"2024-01-01T00:05:00Z"})", answer_outcome::response_invalid},
      {"key of white space", answer(" \\t "), answer_outcome::response_invalid},
      {"white space around the key", answer(" temp:k "), answer_outcome::key_invalid},
      {"key of 256 bytes", answer(k256), answer_outcome::ok},
      {"key of 257 bytes", answer(k256 + "k"), answer_outcome::key_invalid},
      {"control byte", answer("temp:\\u0001k"), answer_outcome::key_invalid},
      {"tab inside", answer("temp:a\\tb"), answer_outcome::key_invalid},
      {"0x7F", answer("temp:\x7Fk"), answer_outcome::key_invalid},
      {"key outside ASCII", answer("temp:\xC3\xA9\xE6\x97\xA5"), answer_outcome::ok},
      {"expiry in the past", answer("temp:k", "2023-12-31T23:59:59Z"), answer_outcome::key_invalid},
      {"expiry equal to now", answer("temp:k", "2024-01-01T00:00:00Z"),
       answer_outcome::key_invalid},
      {"expiry with +09:00", answer("temp:k", "2024-01-01T09:05:00+09:00"), answer_outcome::ok},
      {"expiry without offset", answer("temp:k", "2024-01-01T00:05:00"),
       answer_outcome::expiry_invalid},
      {"not JSON", "temp:k", answer_outcome::response_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = request_one(ok(c.body));
    switch (c.expected) {
      case answer_outcome::ok:
        ASSERT_TRUE(key) << key.error().message;
        // "Z" and "+09:00" name the same instant.
        EXPECT_EQ(key->expires_at, k_start + 5min);
        break;
      case answer_outcome::response_invalid:
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), temp_key_response_invalid());
        break;
      case answer_outcome::expiry_invalid:
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), temp_key_expiry_invalid());
        break;
      case answer_outcome::key_invalid:
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), lease_invalid_response());
        break;
    }
  }
}

TEST_F(TempKeyRequestTest, HttpsRelayWithTheTestAnchor) {
  const auto& certificates = quillora::testing::get_test_certificates();
  m_relay.emplace(certificates.localhost);
  TempKeyRequestOptions trusted;
  trusted.tls.extra_trust_anchor_pem = certificates.authority_pem;
  const auto key = request_one(ok(answer("temp:tls")), trusted);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(m_relay->request(0).header("Authorization"), "Bearer proof-abc");

  // Without the anchor the relay's certificate is not trusted: no answer.
  m_relay->add_response(ok(answer("temp:tls")));
  const auto untrusted = request(m_relay->url("/rtt"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), temp_key_request_failed());
}

TEST(TempKeyEndpoint, ResolvesAgainstTheRelayUrl) {
  struct endpoint_case {
    const char* relay;
    const char* endpoint;  // nullptr: refused
    bool scheme_refused;
  };
  const endpoint_case cases[] = {
      {"https://relay.example.com", "https://relay.example.com/api/v1/soniox/temp-key", false},
      {"https://relay.example.com/rtt", "https://relay.example.com/api/v1/soniox/temp-key", false},
      {"https://relay.example.com:8443/a/b",
       "https://relay.example.com:8443/a/api/v1/soniox/temp-key", false},
      {"https://relay.example.com/rtt?x=1#frag", "https://relay.example.com/api/v1/soniox/temp-key",
       false},
      {"HTTPS://relay.example.com", "HTTPS://relay.example.com/api/v1/soniox/temp-key", false},
      {"http://localhost:8080", "http://localhost:8080/api/v1/soniox/temp-key", false},
      {"http://LocalHost", "http://LocalHost/api/v1/soniox/temp-key", false},
      {"http://127.0.0.5:9", "http://127.0.0.5:9/api/v1/soniox/temp-key", false},
      {"http://[::1]:9/rtt", "http://[::1]:9/api/v1/soniox/temp-key", false},
      // A host name that begins with a dotted quad is a host name, not an address and a path.
      {"https://10.0.0.1.nip.io", "https://10.0.0.1.nip.io/api/v1/soniox/temp-key", false},
      {"https://10.0.0.1.nip.io:8443/rtt", "https://10.0.0.1.nip.io:8443/api/v1/soniox/temp-key",
       false},
      {"https://10.0.0.1/rtt", "https://10.0.0.1/api/v1/soniox/temp-key", false},
      {"http://127.0.0.1.nip.io", nullptr, true},
      // A dotted quad with one trailing dot is that address.
      {"http://127.0.0.1.:9/rtt", "http://127.0.0.1.:9/api/v1/soniox/temp-key", false},
      {"http://127.0.0.1..:9", nullptr, true},
      // A port followed by letters is no port.
      {"https://relay.example.com:443x", nullptr, false},
      {"https://relay.example.com:443x/rtt", nullptr, false},
      {"http://192.168.1.10", nullptr, true},
      {"http://relay.example.com", nullptr, true},
      {"ws://localhost", nullptr, true},
      {"ftp://relay.example.com", nullptr, true},
      {"relay.example.com", nullptr, false},
      {"", nullptr, false},
      {"https://exa mple.com", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    const auto endpoint = temp_key_endpoint(c.relay);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint) << endpoint.error().message;
      EXPECT_EQ(std::string(endpoint->buffer()), c.endpoint);
    } else {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error(),
                c.scheme_refused ? invalid_endpoint_scheme() : invalid_endpoint_url());
    }
  }
}

}  // namespace
}  // namespace quillora::stt
