// The desktop API client against the fake desktop API: every request of the API signed and
// verified there, over http and TLS; where requests go; the headers; the statuses, expected
// statuses and size limit; and the time limits, in virtual time and once on the real clock.
#include "backend/auth/desktop_api_client.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/verb.hpp>

#include "backend/auth/desktop_api_requests.hpp"
#include "backend/auth/tests/desktop_api_fixture.hpp"
#include "backend/runtime/spawn.hpp"
#include "testing/holding_server.hpp"

namespace quillora::auth::testing_support {
namespace {

using namespace std::chrono_literals;
using credentials::secret_string;
using framing = quillora::testing::relay_response::framing;
using boost::beast::http::verb;

constexpr std::string_view k_entitlements = "/api/v1/desktop/entitlements";
// Well formed, because the entitlements request refuses an id that is no UUID, but never issued by
// the fake. It serves as the installation where no registration is needed, and as the id of a
// pairing the server does not know.
constexpr std::string_view k_some_uuid = "0b7f3c1e-5a2d-4e8f-9c6b-7a1d2e3f4a5b";

// The signed headers a request carries, by name, in the order received.
std::vector<std::string> signed_header_names(const quillora::testing::recorded_request& request) {
  // A header outside this list, such as one the HTTP library adds, is skipped, so a comparison
  // with the result checks the order of these six alone. A header sent twice is listed twice, and
  // would fail that comparison.
  static const std::vector<std::string> k_names = {
      "X-Quillora-Timestamp",    "X-Quillora-Nonce", "X-Quillora-Signature",
      "X-Quillora-Installation", "Authorization",    "Content-Type"};
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    for (const auto& known : k_names) {
      if (name == known) {
        out.push_back(name);
      }
    }
  }
  return out;
}

// Builds a second secret from the exposed text, so a test can give one away to a request and keep
// the original for a later call or comparison.
secret_string copy(const secret_string& s) {
  return secret_string(s.expose());
}

// The parameter picks the transport: false is plain http, true is TLS.
class DesktopApiRoundTest : public DesktopApiFixture, public ::testing::WithParamInterface<bool> {};

// Every request of the API against the fake's state machine, which verifies each signature over
// the text it rebuilds from the request as received.
TEST_P(DesktopApiRoundTest, EveryRequestIsSignedAndAnsweredByTheMachine) {
  const bool tls = GetParam();
  m_fake = make_fake(tls);
  const auto& c = client();

  // Each step feeds the next: registration gives the installation id that all later requests
  // carry, the pairing id goes into the polls and the exchange, and the exchange gives both
  // tokens. The ASSERT after a step stops the test there, because the lines that follow read the
  // value of the result.
  const auto registration = run(register_installation_request(c, "Test Desktop"));
  ASSERT_TRUE(registration) << registration.error().code;
  const std::string installation = registration->id;
  EXPECT_EQ(registration->display_name, "Test Desktop");

  const auto created = run(create_pairing_request(c, installation));
  ASSERT_TRUE(created) << created.error().code;
  const std::string pairing = created->wire.id;
  EXPECT_EQ(created->wire.manual_code.size(), 8u);
  // The fake approves on the third poll, so this loop sends exactly three GET requests, which the
  // list of request lines below counts. The exchange must wait until the approved answer has come.
  for (const char* expected : {"pending", "pending", "approved"}) {
    const auto polled = run(poll_pairing_request(c, installation, pairing));
    ASSERT_TRUE(polled) << polled.error().code;
    EXPECT_EQ(polled->status, expected);
  }
  const auto tokens = run(exchange_pairing_request(c, installation, pairing));
  ASSERT_TRUE(tokens) << tokens.error().code;

  const auto account = run(c.entitlements(installation, copy(tokens->access_token)));
  ASSERT_TRUE(account) << account.error().code;
  EXPECT_EQ(account->display_name, "Test Account");

  // Sends a copy because the same refresh token is needed twice more: to compare with its
  // replacement, and to be sent again once it is spent.
  const auto rotated = run(refresh_session_request(c, installation, copy(tokens->refresh_token)));
  ASSERT_TRUE(rotated) << rotated.error().code;
  EXPECT_NE(rotated->refresh_token, tokens->refresh_token);
  EXPECT_EQ(rotated->device_id, tokens->device_id);
  // The token it replaced is refused.
  const auto reused = run(refresh_session_request(c, installation, copy(tokens->refresh_token)));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), desktop_error_from_status(401));

  // Ending the session makes even its newest refresh token worthless: the next refresh gets 401.
  // The fake keeps the record, marked as ended, and it is still the only one, so the earlier
  // rotation continued one session and did not open a second.
  EXPECT_TRUE(run(logout_session_request(c, installation, copy(rotated->refresh_token))));
  const auto after = run(refresh_session_request(c, installation, copy(rotated->refresh_token)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status, 401);
  ASSERT_EQ(m_fake->sessions().size(), 1u);
  EXPECT_TRUE(m_fake->sessions()[0].ended);

  // A cancel of a pairing the server no longer knows counts as done.
  EXPECT_TRUE(run(cancel_pairing_request(c, installation, std::string(k_some_uuid))));

  EXPECT_EQ(m_fake->signature_failures(), std::vector<std::string>{});
  // The list is exact and in order of arrival, so a retry or an extra request fails here. The two
  // refused refreshes reached the server too, which is why "POST sessions/refresh" stands three
  // times among the twelve lines.
  EXPECT_EQ(m_fake->request_lines(),
            (std::vector<std::string>{
                "POST installations", "POST pairings", "GET pairings/" + pairing,
                "GET pairings/" + pairing, "GET pairings/" + pairing,
                "POST pairings/" + pairing + "/exchange", "GET entitlements",
                "POST sessions/refresh", "POST sessions/refresh", "DELETE sessions/current",
                "POST sessions/refresh", "DELETE pairings/" + std::string(k_some_uuid)}));
  // A server name is expected with each request over TLS and with none over http, where there is
  // no handshake to carry one.
  for (const auto& request : m_fake->requests()) {
    EXPECT_EQ(request.server_name.has_value(), tls);
  }
}

// The generator turns the parameter into the end of the test's name, so a failure reads as Http or
// Tls and not as index 0 or 1.
INSTANTIATE_TEST_SUITE_P(Transports, DesktopApiRoundTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Http"; });

class DesktopApiClientTest : public DesktopApiFixture {
 protected:
  // Sends one signed request, waits for it to end and returns the body or the error. Left at its
  // defaults it sends no body, installation or token and names no expected status, in which case
  // success statuses other than 200 pass too, as 299 does below.
  desktop_result<std::string> send(verb method, std::string path, std::string body = {},
                                   std::optional<std::string> installation = std::nullopt,
                                   std::optional<secret_string> token = std::nullopt,
                                   std::optional<unsigned> expected = std::nullopt) {
    return run(send_signed_request(client(), method, std::move(path), secret_string(body),
                                   std::move(installation), std::move(token), expected));
  }
  // One request to the entitlements route, answered with `answer`.
  desktop_result<std::string> answered(quillora::testing::relay_response answer,
                                       std::optional<unsigned> expected = std::nullopt) {
    // The answer has to be scripted before the request goes out. One call uses one answer, so a
    // loop can call this again with another.
    m_fake->script("", "entitlements", std::move(answer));
    return send(verb::get, std::string(k_entitlements), {}, std::string(k_some_uuid), std::nullopt,
                expected);
  }
};

TEST_F(DesktopApiClientTest, PathsResolveUnderTheOriginOrAreRefused) {
  const auto base = client().base_url();
  const std::string origin = m_fake->origin();
  struct path_case {
    std::string path;
    std::string target;  // empty: refused
  };
  // Leading slashes collapse to one and dot segments are resolved, with "%2e" counting as a dot in
  // either letter case: "/../../%2e%2E/api" climbs three times from the root, where nothing is
  // left to drop, and ends as "/api". The last two would be absolute URLs once their leading
  // slashes are gone. Resolving one would replace the origin and send the signed headers, and a
  // token if there is one, to another host, so they are refused.
  const path_case cases[] = {
      {"/api/v1/desktop/entitlements", "/api/v1/desktop/entitlements"},
      {"//api/v1/desktop/entitlements", "/api/v1/desktop/entitlements"},
      {"///api/v1/desktop/entitlements", "/api/v1/desktop/entitlements"},
      {"/api/v1/desktop/pairings/a b", "/api/v1/desktop/pairings/a%20b"},
      {"/api/v1/desktop/../desktop/x", "/api/v1/desktop/x"},
      {"/api/./v1/desktop/x/..", "/api/v1/desktop/"},
      {"/../../%2e%2E/api", "/api"},
      // Escapes stay as they came: "%2F" is no separator.
      {"/a%2Fb", "/a%2Fb"},
      {"/api/v1/desktop/pairings?id=1", ""},
      {"/api/v1/desktop/pairings#top", ""},
      {"/https://evil.example.com/api", ""},
      {"//http://evil.example.com/api", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = desktop_request_url(base, c.path);
    if (c.target.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), DesktopAuthError::desktop_api_unavailable());
      continue;
    }
    ASSERT_TRUE(got);
    // Compares the whole URL, so a right path on a wrong host, scheme or port fails as well.
    EXPECT_EQ(got->buffer(), origin + c.target);
  }
  // A refused path sends nothing; a resolved one is sent and signed as it goes out.
  EXPECT_EQ(send(verb::get, "/api/v1/desktop/pairings?id=1").error(),
            DesktopAuthError::desktop_api_unavailable());
  EXPECT_EQ(m_fake->request_count(), 0u);
  m_fake->script("", "x", json_response(200, "{}"));
  // A real registration comes first, so the next request carries an id the fake knows. It is
  // request 0, which makes the one under test request 1. The fake rebuilds the text from the
  // target it received, so signing the path as given, with its "//" and "..", would be recorded as
  // a signature failure.
  ASSERT_TRUE(run(register_installation_request(client(), "Test Desktop")));
  const std::string installation = m_fake->installations().at(0).id;
  EXPECT_TRUE(send(verb::get, "//api/v1/desktop/../desktop/x", {}, installation));
  EXPECT_EQ(m_fake->request(1).target, "/api/v1/desktop/x");
  EXPECT_EQ(m_fake->signature_failures(), std::vector<std::string>{});
}

TEST_F(DesktopApiClientTest, HeadersGoInTheirOrderAndOnlyWhenGiven) {
  struct header_case {
    bool installation;
    bool token;
    std::string body;
    std::vector<std::string> names;
  };
  // The three signing headers lead, then come installation, authorization and content type, and a
  // missing one leaves no gap: with a token and a body but no installation, Authorization follows
  // the signature directly. Content-Type depends on the body and not on the method, since the
  // first three cases are POST requests without it.
  const header_case cases[] = {
      {false, false, "", {"X-Quillora-Timestamp", "X-Quillora-Nonce", "X-Quillora-Signature"}},
      {true,
       false,
       "",
       {"X-Quillora-Timestamp", "X-Quillora-Nonce", "X-Quillora-Signature",
        "X-Quillora-Installation"}},
      {true,
       true,
       "",
       {"X-Quillora-Timestamp", "X-Quillora-Nonce", "X-Quillora-Signature",
        "X-Quillora-Installation", "Authorization"}},
      {false,
       true,
       "{}",
       {"X-Quillora-Timestamp", "X-Quillora-Nonce", "X-Quillora-Signature", "Authorization",
        "Content-Type"}},
      {true,
       true,
       R"({"a":1})",
       {"X-Quillora-Timestamp", "X-Quillora-Nonce", "X-Quillora-Signature",
        "X-Quillora-Installation", "Authorization", "Content-Type"}},
  };
  const std::string token = "dat_sEcReT_header_token";
  quillora::testing::note_secret(token);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    m_fake->script("", "entitlements", json_response(200, "{}"));
    ASSERT_TRUE(
        send(verb::post, std::string(k_entitlements), c.body,
             c.installation ? std::optional<std::string>(std::string(k_some_uuid)) : std::nullopt,
             c.token ? std::optional<secret_string>(secret_string(token)) : std::nullopt));
    // The case index doubles as the request index. That holds only while each case sends exactly
    // one request, so a case that sends none or two would shift all those after it.
    const auto request = m_fake->request(i);
    EXPECT_EQ(signed_header_names(request), c.names);
    EXPECT_EQ(request.body, c.body);
    if (c.token) {
      // EXPECT_TRUE prints only the expression when it fails, where EXPECT_EQ would print both
      // values and with them the token.
      EXPECT_TRUE(request.header("Authorization") == "Bearer " + token);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    if (c.installation) {
      EXPECT_EQ(request.header("X-Quillora-Installation"), k_some_uuid);
    }
    // Whole seconds in UTC, as in "2026-01-31T09:05:07Z", take 10 characters for the date, 1 for
    // "T", 8 for the time and 1 for "Z". A fraction or a numeric offset would make it longer.
    EXPECT_EQ(request.header("X-Quillora-Timestamp")->size(), 20u);
  }
}

TEST_F(DesktopApiClientTest, SigningRefusalsSendNothing) {
  // Each value breaks the installation rule of sign_request in its own way: a tab is 0x09 and so
  // below 0x20, 129 bytes is one over the limit of 128, and the last has no bytes at all. The
  // trace shows them as 3, 129 and 0.
  for (const std::string& installation :
       {std::string("a\tb"), std::string(129, 'a'), std::string()}) {
    SCOPED_TRACE(installation.size());
    EXPECT_EQ(send(verb::get, std::string(k_entitlements), {}, installation).error(),
              DesktopAuthError::invalid_request());
  }
  // The entitlements request checks its values before it signs.
  EXPECT_EQ(run(client().entitlements("not-a-uuid", secret_string("t"))).error(),
            DesktopAuthError::invalid_response());
  // The id above is ten printable bytes and this token a space and a letter, neither of which
  // sign_request would refuse. Both therefore end as invalid_response, where a refusal to sign
  // gives invalid_request.
  EXPECT_EQ(run(client().entitlements(std::string(k_some_uuid), secret_string(" t"))).error(),
            DesktopAuthError::invalid_response());
  EXPECT_EQ(m_fake->request_count(), 0u);
}

TEST_F(DesktopApiClientTest, StatusesOutsideSuccessBecomeTheirErrors) {
  struct status_case {
    unsigned status;
    std::string body;
    std::string_view code;
    std::string_view message;
  };
  // The message follows from the status alone, and the server's own texts, such as "Busy.", do not
  // reach the caller. A code from the body replaces the general one only if it is known for that
  // status and matches in letter case: with 409, "entitlement_in_use" is kept, while
  // "ENTITLEMENT_IN_USE" and "something_else" become "conflict". A body that is no JSON does no
  // harm, as the 500 case shows.
  const status_case cases[] = {
      {401, "", "invalid_credentials", "Desktop sign-in has expired."},
      {404, R"({"error":{"code":"not_found","message":"No."}})", "not_found",
       "The requested item was not found."},
      {409, R"({"error":{"code":"entitlement_in_use","message":"Busy."}})", "entitlement_in_use",
       "The request conflicts with current state."},
      {409, R"({"error":{"code":"ENTITLEMENT_IN_USE"}})", "conflict",
       "The request conflicts with current state."},
      {409, R"({"error":{"code":"something_else"}})", "conflict",
       "The request conflicts with current state."},
      {429, R"({"error":{"code":"pairing_rate_limited"}})", "pairing_rate_limited",
       "Too many requests. Try again later."},
      {429, "", "rate_limited", "Too many requests. Try again later."},
      {500, "<html>oops</html>", "backend_unavailable", "The server is temporarily unavailable."},
      {503, "", "backend_unavailable", "The server is temporarily unavailable."},
      {599, "", "backend_unavailable", "The server is temporarily unavailable."},
      {400, R"({"error":{"code":"invalid_request"}})", "request_failed",
       "The request could not be completed."},
      {418, "", "request_failed", "The request could not be completed."},
      {302, "", "request_failed", "The request could not be completed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto answer = json_response(c.status, c.body);
    // The redirect leads back to the fake, so a client that followed it would raise the request
    // count checked below.
    if (c.status == 302) {
      answer.headers.emplace_back("Location", m_fake->origin() + "/elsewhere");
    }
    const auto before = m_fake->request_count();
    const auto got = answered(std::move(answer));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().status, c.status);
    // An error made from a status is recoverable for each status listed, even 302 and 418. The
    // tests below expect the opposite of invalid_response, request_timeout and
    // network_unavailable.
    EXPECT_TRUE(got.error().recoverable());
    EXPECT_EQ(m_fake->request_count(), before + 1);  // no redirect followed, no retry
  }
}

TEST_F(DesktopApiClientTest, OnlyTheExpectedSuccessStatusPasses) {
  struct expected_case {
    unsigned status = 0;
    std::optional<unsigned> expected;
    bool accepted = false;
  };
  // An expected status must match exactly: 201 is refused where 200 is expected, and 200 where 201
  // is. Such an answer is a success of the wrong kind, so it becomes invalid_response and not an
  // error made from its status.
  const expected_case cases[] = {
      {201, 200, false}, {201, 201, true},          {200, 201, false}, {204, 204, true},
      {200, 204, false}, {299, std::nullopt, true}, {200, 200, true},
  };
  for (const auto& c : cases) {
    // A case without an expected status shows as 0 in the trace, as in "299 for 0".
    SCOPED_TRACE(std::to_string(c.status) + " for " + std::to_string(c.expected.value_or(0)));
    // HTTP allows no body with 204, so that case sends an empty one and expects an empty string
    // back.
    const std::string body = c.status == 204 ? "" : R"({"ok":true})";
    const auto got = answered(json_response(c.status, body), c.expected);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), DesktopAuthError::invalid_response());
      EXPECT_FALSE(got.error().recoverable());
    }
  }
}

TEST_F(DesktopApiClientTest, BodiesOver64KiBAreRefusedHoweverFramed) {
  struct size_case {
    std::size_t size;
    framing body_framing;
    bool accepted;
  };
  // Each framing is tried at exactly 64 KiB, which is 65536 bytes and passes, and at one byte
  // more. Only a content length tells the size beforehand; a chunked body, or one that ends with
  // the connection, has to be counted as it arrives.
  const size_case cases[] = {
      {65536, framing::content_length, true},  {65537, framing::content_length, false},
      {65536, framing::chunked, true},         {65537, framing::chunked, false},
      {65536, framing::close_delimited, true}, {65537, framing::close_delimited, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, framing " +
                 std::to_string(static_cast<int>(c.body_framing)));
    auto answer = json_response(200, std::string(c.size, ' '));
    answer.body_framing = c.body_framing;
    const auto got = answered(std::move(answer));
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(got->size(), c.size);
    } else {
      EXPECT_EQ(got.error(), DesktopAuthError::invalid_response());
    }
  }
  // A declared length over the limit is refused before any body byte: this server sends none
  // and holds the connection, and the clock does not move.
  auto announced = json_response(200, "{}");
  announced.declared_length = 65537;
  announced.stall_after_body_bytes = 0;
  EXPECT_EQ(answered(std::move(announced)).error(), DesktopAuthError::invalid_response());
  // The size is judged before the status.
  EXPECT_EQ(answered(json_response(401, std::string(70000, ' '))).error(),
            DesktopAuthError::invalid_response());
}

// The 10 s limit in virtual time, whichever phase the request waits in.
TEST_F(DesktopApiClientTest, ARequestEndsAtTenSecondsWithRequestTimeout) {
  // The two answers hang in different phases: the first keeps back even the status line for an
  // hour, the second sends its head and five body bytes and then stops.
  auto silent = json_response(200, "{}");
  silent.delay_before_head = 1h;
  auto stalled = json_response(200, R"({"padding":"0123456789"})");
  stalled.stall_after_body_bytes = 5;
  for (const auto& answer : {silent, stalled}) {
    m_fake->script("", "entitlements", answer);
    const auto before = m_fake->request_count();
    auto pending =
        start(send_signed_request(client(), verb::get, std::string(k_entitlements), secret_string(),
                                  std::string(k_some_uuid), std::nullopt, 200));
    // Both waits must come before the clock moves. A limit that started after the advance would
    // count from the later time and end too late, and until the fake has the request, the client
    // is not yet waiting for the answer.
    ASSERT_TRUE(wait_for_sleepers(1));
    ASSERT_TRUE(m_fake->wait_for_requests(before + 1, 10s));
    // At 9,999 ms the request must still be pending, and the last millisecond must end it. The
    // clock that holds the limit moves only by these calls, while the future is waited for in real
    // time: 200 ms to see that nothing happens, and up to 10 s for the result.
    m_clock.advance(k_desktop_request_limit - 1ms);
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    m_clock.advance(1ms);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), DesktopAuthError::request_timeout());
    EXPECT_FALSE(got.error().recoverable());
  }
}

TEST_F(DesktopApiClientTest, NoConnectionOrALostOneIsNetworkUnavailableAtOnce) {
  // The manual clock is read here and again at the end. Equal readings show that these failures
  // came from the connection itself and not from a time limit.
  const auto started = m_clock.steady_now();
  auto dropped = json_response(200, "{}");
  dropped.drop_without_answer = true;
  EXPECT_EQ(answered(std::move(dropped)).error(), DesktopAuthError::network_unavailable());
  auto cut = json_response(200, R"({"padding":"0123456789"})");
  // The answer breaks off after five body bytes, and a stall of no length means the connection is
  // not held open as in the timeout test. A body cut short must count as a lost connection, not as
  // a shorter success.
  cut.stall_after_body_bytes = 5;
  cut.stall_duration = 0ms;
  EXPECT_EQ(answered(std::move(cut)).error(), DesktopAuthError::network_unavailable());

  // A closed port refuses the connection.
  m_fake->stop();
  const auto refused = send(verb::get, std::string(k_entitlements));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DesktopAuthError::network_unavailable());
  EXPECT_FALSE(refused.error().recoverable());
  EXPECT_EQ(m_clock.steady_now(), started);
}

// A caller that is cancelled ends its request at once, and the limit's sleep goes with it.
TEST_F(DesktopApiClientTest, CancellingTheCallerEndsTheRequest) {
  auto silent = json_response(200, "{}");
  silent.delay_before_head = 1h;
  m_fake->script("", "entitlements", silent);
  // Spawned and not run, because the test needs the task's handle to abort it while the answer is
  // still an hour away.
  auto task = runtime::spawn(m_pool.executor(),
                             send_signed_request(client(), verb::get, std::string(k_entitlements),
                                                 secret_string(), std::nullopt, std::nullopt, 200));
  // Without this wait the abort could come before the request was sent, and the test would not
  // show that one in flight is ended.
  ASSERT_TRUE(m_fake->wait_for_requests(1, 10s));
  task.abort();
  // The lambda needs a name: its coroutine reaches the captured task through the closure object,
  // which must therefore live until run has finished.
  auto join = [&task]() -> boost::asio::awaitable<bool> {
    co_return (co_await task.join()).cancelled();
  };
  EXPECT_TRUE(run(join()));
  EXPECT_TRUE(wait_for_sleepers(0));
}

TEST_F(DesktopApiClientTest, AnUntrustedCertificateIsNetworkUnavailable) {
  quillora::testing::fake_desktop_api_options options;
  options.tls_identity = quillora::testing::get_test_certificates().untrusted;
  quillora::testing::fake_desktop_api untrusted(std::move(options));
  // The client is a temporary that lives to the end of this statement. That is long enough because
  // run waits for the request inside it.
  const auto got = run(register_installation_request(*make_client(untrusted.origin()), "Desk"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DesktopAuthError::network_unavailable());
  EXPECT_EQ(untrusted.request_count(), 0u);
}

TEST_F(DesktopApiClientTest, ABadTrustAnchorOrBaseUrlLeavesNoClient) {
  desktop_api_client_options options;
  options.tls.extra_trust_anchor_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n";
  EXPECT_EQ(DesktopApiClient::create("https://relay.example.com", m_key, m_clock, options).error(),
            DesktopAuthError::desktop_api_unavailable());
  // The options are left out from here on, so the bad trust anchor cannot be the cause: this
  // refusal comes from the path "/api" in the base URL, and the next one from the missing key.
  EXPECT_EQ(DesktopApiClient::create("https://relay.example.com/api", m_key, m_clock).error(),
            DesktopAuthError::desktop_api_unavailable());
  EXPECT_EQ(DesktopApiClient::create("https://relay.example.com", nullptr, m_clock).error(),
            DesktopAuthError::desktop_api_unavailable());
}

// The one test on the real clock: a TLS server that accepts and never answers is given up at the
// 5 s connect limit (the manual clock, which holds the 10 s limit, never moves here).
TEST_F(DesktopApiClientTest, TheConnectLimitIsFiveSecondsInRealTime) {
  quillora::testing::holding_server holding;
  const auto c = make_client("https://127.0.0.1:" + std::to_string(holding.port()));
  const auto started = std::chrono::steady_clock::now();
  const auto got = run(send_signed_request(*c, verb::get, std::string(k_entitlements),
                                           secret_string(), std::nullopt, std::nullopt, 200));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DesktopAuthError::request_timeout());
  // Both time limits give the same error, so only the elapsed time tells them apart. The upper
  // bound is 5 s plus 4 s, which allows for a slow machine and still stays under the 10 s limit,
  // and the lower one leaves 100 ms for timer inaccuracy.
  EXPECT_GE(elapsed, k_desktop_connect_limit - 100ms);
  EXPECT_LT(elapsed, k_desktop_connect_limit + 4s);
  // Shows that the server was reached, so the time was spent waiting for the TLS handshake, which
  // the connect limit covers as well.
  EXPECT_GE(holding.connection_count(), 1u);
}

}  // namespace
}  // namespace quillora::auth::testing_support
