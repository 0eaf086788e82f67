// The usage client: the endpoint it derives and the schemes it accepts, then, against the fake
// hosted functions over http and over TLS (a certificate made at test time), what each request
// carries as the service receives it, how answers of every kind are read (sizes at the limit,
// 204, 302, trailing text, rejections), and the 5 s limit on the manual clock under a stall and a
// drop. Every token and proof the fake issues is listed for the scan of the suite's output.
#include "backend/usage/usage_client.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::usage {
namespace {

using namespace std::chrono_literals;
using device_auth::EdgeError;
using quillora::testing::relay_response;
using quillora::testing::usage_json_answer;

const EdgeError k_invalid_answer =
    EdgeError::create("invalid_response", "Usage service returned an invalid response");
// Made without a status even where the service sent one: the 500 answers one byte over the limit
// expect this same value.
const EdgeError k_too_large =
    EdgeError::create("invalid_response", "Usage service response is too large");
const EdgeError k_not_https =
    EdgeError::create("invalid_configuration", "Usage endpoint must use HTTPS");

TEST(UsageEndpoint, DerivedFromTheFunctionsUrl) {
  runtime::manual_clock clock;
  const struct {
    const char* base;
    const char* endpoint;
  } cases[] = {
      {"https://fn.example/functions/v1/device-auth", "https://fn.example/functions/v1/usage/"},
      {"https://fn.example/functions/v1/device-auth/", "https://fn.example/functions/v1/usage/"},
      {"https://fn.example/functions/v1/device-auth///", "https://fn.example/functions/v1/usage/"},
      {"https://fn.example/functions/v1", "https://fn.example/functions/v1/usage/"},
      {"https://fn.example/functions/v1/", "https://fn.example/functions/v1/usage/"},
      {"https://fn.example", "https://fn.example/usage/"},
      // The suffix in another case stays; the slashes before it are not trimmed again.
      {"https://fn.example/functions/v1/Device-Auth",
       "https://fn.example/functions/v1/Device-Auth/usage/"},
      {"https://fn.example/a//device-auth", "https://fn.example/a//usage/"},
      {"https://fn.example/my-device-auth", "https://fn.example/my-device-auth/usage/"},
      {"http://127.0.0.1:8080/functions/v1/device-auth",
       "http://127.0.0.1:8080/functions/v1/usage/"},
      {"http://localhost:9/device-auth", "http://localhost:9/usage/"},
  };
  for (const auto& c : cases) {
    auto client = UsageClient::create(c.base, clock);
    // Stops the test at a refused base, since the next line dereferences the client.
    ASSERT_TRUE(client) << c.base << ": " << client.error().message;
    // Compared as text, so a doubled or lacking slash counts as a difference.
    EXPECT_EQ((*client)->endpoint().buffer(), c.endpoint) << c.base;
  }
}

TEST(UsageEndpoint, PlainHttpOnlyForTwoHostsAndNothingButHttps) {
  runtime::manual_clock clock;
  const struct {
    const char* base;
    bool accepted;
  } cases[] = {
      {"https://fn.example/functions/v1/device-auth", true},
      {"http://127.0.0.1:1/functions/v1/device-auth", true},
      {"http://localhost:1/functions/v1/device-auth", true},
      {"http://[::1]:1/functions/v1/device-auth", false},
      {"http://127.0.0.2:1/functions/v1/device-auth", false},
      {"http://LOCALHOST:1/functions/v1/device-auth", false},
      {"http://fn.example/functions/v1/device-auth", false},
      {"ws://localhost:1/functions/v1/device-auth", false},
      {"ftp://fn.example/functions/v1/device-auth", false},
  };
  for (const auto& c : cases) {
    auto client = UsageClient::create(c.base, clock);
    EXPECT_EQ(client.has_value(), c.accepted) << c.base;
    if (!client) {
      // A wrong scheme such as ws or ftp gives the same error as plain http to a foreign host.
      EXPECT_EQ(client.error(), k_not_https) << c.base;
    }
  }
}

TEST(UsageEndpoint, TextThatIsNoUrlIsAConfigurationError) {
  runtime::manual_clock clock;
  for (const char* base : {"", "/", "functions/v1/device-auth", "https://", "https://:1/x"}) {
    auto client = UsageClient::create(base, clock);
    ASSERT_FALSE(client) << base;
    EXPECT_EQ(client.error().code, "invalid_configuration") << base;
    EXPECT_NE(client.error().message, k_not_https.message) << base;
    EXPECT_EQ(client.error().status, std::nullopt);
  }
}

// The parameter selects the transport, false for plain http and true for TLS, so each test of this
// fixture runs against both.
class UsageClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // Static because the initialiser of `m_fake` calls it while the fixture is still being built; it
  // reads the parameter and no member.
  static quillora::testing::hosted_functions_options options() {
    quillora::testing::hosted_functions_options o;
    if (GetParam())
      o.tls_identity = quillora::testing::get_test_certificates().localhost;
    return o;
  }

  std::shared_ptr<UsageClient> client() {
    usage_client_options o;
    // The fake's certificate comes from an authority made for the tests, which no system store
    // knows. Without this extra anchor the TLS handshake would fail.
    if (GetParam())
      o.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    auto made = UsageClient::create(m_fake.base_url(), m_clock, std::move(o));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result type does not allow.
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? *made : nullptr;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 20s);
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    // Returns at once with a future, so a test can move the clock while the request is still
    // waiting; `run` blocks until the result is there.
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }

  // A valid access token of a device the fake signed in.
  credentials::secret_string token() {
    // The device is signed in on the first call of a test and kept, so later tokens belong to the
    // same device. A test that reads `m_device` must call this first.
    if (!m_device)
      m_device = m_fake.sign_in_device();
    return credentials::secret_string(m_fake.issue_access_token(*m_device));
  }

  // The last request the fake received.
  quillora::testing::recorded_request last() const {
    EXPECT_GT(m_fake.request_count(), 0u);
    return m_fake.request(m_fake.request_count() - 1);
  }

  // The request path under the server, as the fake received it.
  std::string usage_path(std::string_view route) const {
    return "/functions/v1/usage/" + std::string(route);
  }

  // The pool's threads run the client's coroutines while the test thread blocks on a result or
  // moves the clock.
  quillora::testing::io_thread_pool m_pool{4};
  // Clients receive this clock, so their time limit moves only when a test advances it.
  runtime::manual_clock m_clock;
  quillora::testing::fake_hosted_functions m_fake{options()};
  std::optional<quillora::testing::hosted_device> m_device;
};

// The generator names the runs, giving "Wire/UsageClientTest.<test>/http" and ".../tls" in place
// of bare indexes.
INSTANTIATE_TEST_SUITE_P(Wire, UsageClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "http"; });

// Sends a prepare, three lease operations and a summary in turn, keeps what the fake recorded
// after each, and compares the five records with the expected table at the end.
TEST_P(UsageClientTest, EachRequestAsTheServiceReceivesIt) {
  auto api = client();
  const auto bearer = token();
  // Must follow `token()`, which fills `m_device`.
  const std::string device = m_device->device_id;

  auto prepared = run(api->prepare_lease(bearer, device, "3b4f1c2e-8d1a-4e5b-9c7d-0a1b2c3d4e5f"));
  ASSERT_TRUE(prepared) << prepared.error().code << ": " << prepared.error().message;
  // The fake chooses the lease id, so the routes below can be built only after the prepare has
  // succeeded.
  const std::string lease = prepared->lease.id;
  EXPECT_EQ(prepared->lease.status, "prepared");
  EXPECT_EQ(prepared->proof.audience, "soniox-bootstrap");

  const struct {
    std::string route;
    std::string operation;
    std::string key;
  } operations[] = {
      {"leases/" + lease + "/activate", "activate", "6a0e7c1d-2b3f-4a5c-8d9e-1f2a3b4c5d6e"},
      {"leases/" + lease + "/heartbeat", "heartbeat", "7b1f8d2e-3c4a-4b6d-9e0f-2a3b4c5d6e7f"},
      {"leases/" + lease + "/stop", "stop", "8c2a9e3f-4d5b-4c7e-8f1a-3b4c5d6e7f8a"},
  };
  // Starts with the prepare request. It has to be taken now, because `last()` gives the newest
  // request and the operations below will follow it.
  std::vector<quillora::testing::recorded_request> received{last()};
  for (const auto& op : operations) {
    auto answered = run(api->lease_operation(bearer, lease, op.operation, op.key));
    ASSERT_TRUE(answered) << op.operation << ": " << answered.error().message;
    received.push_back(last());
  }
  auto summary = run(api->summary(bearer));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->summary.available_seconds, 3600u - 15u);
  received.push_back(last());

  const std::string expected_authorization = "Bearer " + std::string(bearer.expose());
  // An empty `body` marks a request that must carry neither a body nor a Content-Type.
  const struct {
    std::string method;
    std::string target;
    std::optional<std::string> body;
  } expected[] = {
      {"POST", usage_path("leases"),
       R"({"client_instance_id":")" + device +
           R"(","client_type":"desktop","idempotency_key":"3b4f1c2e-8d1a-4e5b-9c7d-0a1b2c3d4e5f"})"},
      {"POST", usage_path(operations[0].route),
       R"({"idempotency_key":"6a0e7c1d-2b3f-4a5c-8d9e-1f2a3b4c5d6e"})"},
      {"POST", usage_path(operations[1].route),
       R"({"idempotency_key":"7b1f8d2e-3c4a-4b6d-9e0f-2a3b4c5d6e7f"})"},
      {"POST", usage_path(operations[2].route),
       R"({"idempotency_key":"8c2a9e3f-4d5b-4c7e-8f1a-3b4c5d6e7f8a"})"},
      {"GET", usage_path("summary"), std::nullopt},
  };
  // Fatal because the loop indexes `expected` by the position in `received`: 1 prepare, 3
  // operations and 1 summary make 5.
  ASSERT_EQ(received.size(), std::size(expected));
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto& r = received[i];
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.target, expected[i].target);
    EXPECT_EQ(r.header_count("Authorization"), 1u);
    // A failing EXPECT_EQ would print both values and with them the token; EXPECT_TRUE on the
    // comparison prints just the expression.
    EXPECT_TRUE(r.header("Authorization") == expected_authorization);
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header_count("accept"), 1u);
    if (expected[i].body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // The whole text is compared, so the order of the keys and the absence of white space are
      // part of what is checked.
      EXPECT_EQ(r.body, *expected[i].body);
    } else {
      EXPECT_EQ(r.header_count("Content-Type"), 0u);
      EXPECT_EQ(r.body, "");
    }
    // A server name is sent in the TLS handshake, so plain http has none to compare.
    if (GetParam()) {
      EXPECT_EQ(r.server_name, "localhost");
    }
  }
}

// The limit is 65,536 bytes and comes before the status is judged: a 500 answer of 65,537 bytes
// yields the size error, while one of 65,536 bytes yields the rejection.
TEST_P(UsageClientTest, BodiesUpToTheLimitAreReadAndOneByteMoreIsRefusedWhateverTheStatus) {
  auto api = client();
  // A valid summary padded with white space to the exact size.
  const auto padded = [](std::size_t size) {
    std::string body = R"({"summary":{"available_seconds":60,"prepared_lease_count":0,)"
                       R"("active_lease_count":0}})";
    // White space after a JSON value is allowed, so the padding changes the size and not the
    // meaning. `resize` would cut a longer body, but the sizes used here are far above its length.
    body.resize(size, ' ');
    return body;
  };
  // A Content-Length announces the size in advance; chunked and close-delimited bodies do not, so
  // those rows need the bytes counted while they are read.
  const struct {
    const char* why = nullptr;
    unsigned status = 0;
    std::size_t size = 0;
    relay_response::framing framing = relay_response::framing::content_length;
    std::optional<EdgeError> error;
  } cases[] = {
      {"200 at the limit", 200, 65536, relay_response::framing::content_length, std::nullopt},
      {"200 one byte over", 200, 65537, relay_response::framing::content_length, k_too_large},
      {"200 one byte over, chunked", 200, 65537, relay_response::framing::chunked, k_too_large},
      {"200 one byte over, up to the close", 200, 65537, relay_response::framing::close_delimited,
       k_too_large},
      {"500 at the limit", 500, 65536, relay_response::framing::content_length,
       EdgeError::with_status(500, "usage_unavailable", "Usage service rejected request")},
      {"500 one byte over", 500, 65537, relay_response::framing::content_length, k_too_large},
      {"500 one byte over, chunked", 500, 65537, relay_response::framing::chunked, k_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto answer = usage_json_answer(padded(c.size), c.status);
    answer.body_framing = c.framing;
    m_fake.script_usage("GET", "summary", answer);
    // The token was never issued. The scripted answer is given all the same, where an unscripted
    // summary would be refused with 401.
    auto got = run(api->summary(credentials::secret_string("at-unused")));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->summary.available_seconds, 60u);
    }
  }
}

// A 2xx answer must be exactly one record, with nothing but white space after it; otherwise it is
// the fixed invalid-answer error. Any other status here is a rejection that keeps its number, with
// code and message from the envelope or the defaults.
TEST_P(UsageClientTest, AnswersThatAreNoRecordOrAreRejections) {
  auto api = client();
  const std::string summary = quillora::testing::usage_summary_json(60);
  relay_response empty_204;
  // 204 counts as success, so its empty body is read as a record and fails as an invalid answer,
  // not as a rejection.
  empty_204.status = 204;
  relay_response redirect;
  redirect.status = 302;
  // A client that followed this would leave the fake; the expected error with status 302 shows
  // that it stopped here.
  redirect.headers = {{"Location", "https://elsewhere.example/summary"}};
  relay_response redirect_with_body =
      usage_json_answer(R"({"error":{"code":"moved","message":"Usage moved"}})", 301);
  redirect_with_body.headers.emplace_back("Location", "https://elsewhere.example/");
  // The envelope may be nested under "error" or flat at the top level. When "error" is a plain
  // string or the body is not JSON, the default code and message stand in.
  const struct {
    const char* why = nullptr;
    relay_response answer;
    std::optional<EdgeError> error;
  } cases[] = {
      {"a record", usage_json_answer(summary), std::nullopt},
      {"trailing white space", usage_json_answer(summary + " \r\n\t"), std::nullopt},
      {"204 with an empty body", empty_204, k_invalid_answer},
      {"trailing text", usage_json_answer(summary + "x"), k_invalid_answer},
      {"a second value", usage_json_answer(summary + summary), k_invalid_answer},
      {"not JSON", usage_json_answer("<html>"), k_invalid_answer},
      {"302 is not followed", redirect,
       EdgeError::with_status(302, "usage_unavailable", "Usage service rejected request")},
      {"301 with an envelope", redirect_with_body,
       EdgeError::with_status(301, "moved", "Usage moved")},
      {"401 nested", usage_json_answer(R"({"error":{"code":"invalid_token","message":"No"}})", 401),
       EdgeError::with_status(401, "invalid_token", "No")},
      {"409 flat", usage_json_answer(R"({"code":"lease_closed","message":"Closed"})", 409),
       EdgeError::with_status(409, "lease_closed", "Closed")},
      {"500 not JSON", usage_json_answer("oops", 500),
       EdgeError::with_status(500, "usage_unavailable", "Usage service rejected request")},
      {"400 whose error is a string", usage_json_answer(R"({"error":"bad"})", 400),
       EdgeError::with_status(400, "usage_unavailable", "Usage service rejected request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    m_fake.script_usage("GET", "summary", c.answer);
    auto got = run(api->summary(credentials::secret_string("at-unused")));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
  // No redirect was followed: one request per case.
  EXPECT_EQ(m_fake.request_count(), std::size(cases));
}

// A lease id becomes part of the path of later requests, "leases/<id>/stop" for one. With
// "../summary" such a path could point at another route, so the whole answer is refused.
TEST_P(UsageClientTest, AnUnsafeLeaseIdInAnAnswerMakesItInvalid) {
  auto api = client();
  quillora::testing::usage_lease_fields lease;
  lease.id = "../summary";
  // The star takes the place of the lease id, so the script also answers the call for "lease-1".
  m_fake.script_usage("POST", "leases/*/heartbeat",
                      usage_json_answer(quillora::testing::usage_operation_json(lease, "tts-x")));
  auto got = run(
      api->lease_operation(credentials::secret_string("at-unused"), "lease-1", "heartbeat", "k"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), k_invalid_answer);
}

// The token goes into the Authorization header, where a line break would end the value: the text
// after "\r\n" in the first case would arrive as a header of its own.
TEST_P(UsageClientTest, ATokenWithAControlByteIsRefusedBeforeSending) {
  auto api = client();
  for (const char* bad : {"at-1\r\nX-Injected: 1", "at-1\n", "at\x01"}) {
    auto got = run(api->summary(credentials::secret_string(bad)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "network_error");
    // No answer was received, so the error carries no status.
    EXPECT_EQ(got.error().status, std::nullopt);
  }
  // Counted at the fake, which proves that the refusal came before a request was sent.
  EXPECT_EQ(m_fake.request_count(), 0u);
}

// Three requests run one after another on the same manual clock: one without an answer, one whose
// body stops midway and one whose connection is dropped.
TEST_P(UsageClientTest, StallAndDropEndWithinTheLimitOnTheClientsClock) {
  auto api = client();
  // Waits in real time until the client's timer sleeps on the manual clock. Advancing earlier
  // would let the limit start from the later time, and the request would then outlast the 5 s
  // given to it.
  const auto parked = [this] {
    return quillora::testing::poll_until(
        10s, [this] { return m_clock.sleeper_count() == 1; }, 1ms);
  };

  // No answer at all: the limit ends the wait once 5 s have passed on the clock, not before.
  relay_response silent = usage_json_answer(quillora::testing::usage_summary_json(1));
  silent.delay_before_head = std::chrono::hours(1);
  m_fake.script_usage("GET", "summary", silent);
  auto waiting = start(api->summary(credentials::secret_string("at-unused")));
  ASSERT_TRUE(m_fake.wait_for_requests(1, 10s));
  ASSERT_TRUE(parked());
  m_clock.advance(4999ms);
  // The 50 ms are real time, left for a limit that fires too early to show itself. The clock
  // stands at 4,999 ms here, and the next step makes it 5,000.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  m_clock.advance(1ms);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto timed_out = waiting.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(),
            EdgeError::create("network_error", "The usage request did not finish within 5 s"));

  // A body that stalls halfway: the same.
  relay_response stalled = usage_json_answer(quillora::testing::usage_summary_json(1));
  // The head and 10 bytes of the body do arrive, so this shows that the limit covers reading the
  // body as well as waiting for the head.
  stalled.stall_after_body_bytes = 10;
  m_fake.script_usage("GET", "summary", stalled);
  auto reading = start(api->summary(credentials::secret_string("at-unused")));
  // The fake's count includes the timed-out request before, hence 2.
  ASSERT_TRUE(m_fake.wait_for_requests(2, 10s));
  ASSERT_TRUE(parked());
  // The limit counts from this request's own start, so the 5 s already on the clock do not help
  // and a full 5 s more are needed.
  m_clock.advance(5s);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().error().code, "network_error");

  // A dropped connection fails at once, without the clock.
  relay_response dropped;
  dropped.drop_without_answer = true;
  m_fake.script_usage("GET", "summary", dropped);
  // Nothing advances the clock during this call, so it can end only through the lost connection.
  auto lost = run(api->summary(credentials::secret_string("at-unused")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, "network_error");
  EXPECT_EQ(lost.error().status, std::nullopt);
  // Finished requests must leave no timer asleep on the clock, whether they ran out of time or
  // failed early.
  EXPECT_EQ(m_clock.sleeper_count(), 0u);
}

// No answer is scripted, so the fake checks the token itself, and its code and message must reach
// the caller together with the 401.
TEST_P(UsageClientTest, TheServiceRefusesAnUnknownToken) {
  auto api = client();
  auto got = run(api->summary(credentials::secret_string("at-not-issued")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EdgeError::with_status(401, "invalid_token", "Access token is invalid"));
}

}  // namespace
}  // namespace quillora::usage
