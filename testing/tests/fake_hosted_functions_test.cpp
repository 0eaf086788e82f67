/*
 * Drives the fake device sign-in service through the real HTTP client, over plain http and over
 * TLS. A test sets up options, starts a fake on its base path, and sends requests with call, which
 * wraps send and parses the JSON answer. The tests then compare those answers with what the fake
 * recorded: its requests, challenges, devices and issued secrets. Order matters within a test,
 * because polls, refreshes and queued scripts each change what the next request gets.
 */
#include "testing/fake_hosted_functions.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "backend/net/http_client.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::testing {
namespace {

namespace json = boost::json;
using boost::beast::http::verb;

// Status 0 with a null body stands for a request that got no HTTP response.
struct answer {
  unsigned status = 0;
  json::value body;
};

// The fake over plain http and over TLS with a certificate made for this run.
class FakeHostedFunctions : public ::testing::TestWithParam<bool> {
 protected:
  // Without tls, tls_identity keeps its default, which is the plain http case. The localhost
  // identity matches the host name the TLS client connects to.
  static hosted_functions_options options_for(bool tls, std::string base_path) {
    hosted_functions_options o;
    if (tls) {
      o.tls_identity = get_test_certificates().localhost;
    }
    o.base_path = std::move(base_path);
    return o;
  }

  // The test authority is set as an extra anchor in both modes, so the same client options serve
  // http and TLS; without it the client would have no anchor for the fake's certificate.
  net::http_client_options client_options() const {
    net::http_client_options o;
    o.tls.extra_trust_anchor_pem = get_test_certificates().authority_pem;
    return o;
  }

  // Blocks the test thread until the fetch ends or 30 seconds pass. route carries no leading
  // slash, since one is added after base_url. Transport errors come back in the result, which the
  // fault tests rely on; a malformed URL throws from value().
  boost::system::result<net::http_response, net::net_error> send(
      const fake_hosted_functions& fake, verb method, const std::string& route,
      std::vector<net::http_header> headers = {}, std::string body = {},
      std::optional<net::http_client_options> options = std::nullopt) {
    net::http_request request;
    request.method = method;
    request.url = boost::urls::parse_uri(fake.base_url() + "/" + route).value();
    request.headers = std::move(headers);
    // This looks at body before it is moved into the request below. A bodiless request gets no
    // Content-Type.
    if (!body.empty()) {
      request.headers.push_back(net::make_header("Content-Type", "application/json"));
    }
    request.body = std::move(body);
    return run_awaitable(m_pool.executor(),
                         net::http_fetch(m_pool.executor(), std::move(request),
                                         options.value_or(client_options()), 65536),
                         std::chrono::seconds(30));
  }

  // A GET goes out without a body, while a POST with no fields still sends "{}" and so carries a
  // JSON Content-Type. A transport failure is recorded as a test failure and gives status 0;
  // reading a key from its null body then throws.
  answer call(const fake_hosted_functions& fake, verb method, const std::string& route,
              std::vector<net::http_header> headers = {}, const json::object& body = {}) {
    auto response = send(fake, method, route, std::move(headers),
                         method == verb::get ? std::string() : json::serialize(body));
    EXPECT_TRUE(response.has_value()) << route;
    if (!response) {
      return {};
    }
    json::error_code ec;
    // The error_code overload does not throw: a body that is not JSON records a failure, and the
    // status is still returned.
    auto parsed = json::parse(response->body, ec);
    EXPECT_FALSE(ec) << route;
    return {response->head.status, parsed};
  }

  static std::string text(const json::value& v, std::string_view key) {
    return std::string(v.at(key).as_string());
  }
  // Reads the error envelope: {"error":{"code":"busy"}} gives "busy".
  static std::string error_code_of(const answer& a) { return text(a.body.at("error"), "code"); }

  io_thread_pool m_pool{2};
};

// Each TEST_P runs twice, with GetParam() false for http and true for TLS; the lambda puts the
// transport into the test's name.
INSTANTIATE_TEST_SUITE_P(Transport, FakeHostedFunctions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "http"; });

// Follows one device from challenge to logout. Each step uses a value from an earlier answer: the
// poll secret leads to the exchange token, that to the refresh credential, and that to the access
// token.
TEST_P(FakeHostedFunctions, SignsADeviceInRotatesItsCredentialAndSignsItOut) {
  fake_hosted_functions fake(options_for(GetParam(), "/functions/v1/device-auth"));

  const auto created =
      call(fake, verb::post, "challenges", {},
           {{"device_name", "desk"}, {"installation_id", "inst"}, {"platform", "windows"}});
  ASSERT_EQ(created.status, 200u);
  const std::string id = text(created.body, "challenge_id");
  const std::string poll_secret = text(created.body, "poll_secret");
  for (auto key : {"manual_code", "qr_uri", "expires_at"}) {
    EXPECT_FALSE(text(created.body, key).empty()) << key;
  }

  // The third poll is approved.
  const auto poll = [&] {
    return call(fake, verb::get, "challenges/" + id + "/status",
                {net::make_sensitive_header("X-Poll-Secret", poll_secret)});
  };
  EXPECT_EQ(text(poll().body, "status"), "pending");
  EXPECT_EQ(text(poll().body, "status"), "pending");
  const auto approved = poll();
  ASSERT_EQ(text(approved.body, "status"), "approved");
  const std::string exchange_token = text(approved.body, "exchange_token");

  const auto exchanged =
      call(fake, verb::post, "exchange", {},
           {{"challenge_id", id}, {"exchange_token", exchange_token}, {"idempotency_key", "k1"}});
  ASSERT_EQ(exchanged.status, 200u);
  const std::string device_id = text(exchanged.body, "device_id");
  const std::string first_credential = text(exchanged.body, "refresh_credential");
  EXPECT_EQ(text(exchanged.body.at("account"), "display"), "Test Account");
  // One challenge, one exchange.
  EXPECT_EQ(
      error_code_of(call(
          fake, verb::post, "exchange", {},
          {{"challenge_id", id}, {"exchange_token", exchange_token}, {"idempotency_key", "k2"}})),
      "exchange_token_used");

  // The key stays "k3" for all refreshes here, so the differing answers come from the credential
  // alone.
  const auto refresh = [&](const std::string& credential) {
    return call(
        fake, verb::post, "refresh", {},
        {{"device_id", device_id}, {"idempotency_key", "k3"}, {"refresh_credential", credential}});
  };
  const auto rotated = refresh(first_credential);
  ASSERT_EQ(rotated.status, 200u);
  const std::string second_credential = text(rotated.body, "refresh_credential");
  EXPECT_NE(second_credential, first_credential);
  // The superseded credential is a reuse; the current one still works.
  const auto reused = refresh(first_credential);
  EXPECT_EQ(reused.status, 401u);
  EXPECT_EQ(error_code_of(reused), "credential_reuse_detected");
  const auto again = refresh(second_credential);
  ASSERT_EQ(again.status, 200u);
  // A credential that was never issued gets a different code from a superseded one, so the fake
  // has to remember the credentials it has replaced.
  EXPECT_EQ(error_code_of(refresh("rc-never-issued")), "credential_invalid");

  const std::string token = text(again.body, "access_token");
  const auto logout = [&](std::string authorization) {
    return call(fake, verb::post, "logout",
                {net::make_sensitive_header("Authorization", std::move(authorization))},
                {{"idempotency_key", "k4"}});
  };
  // The failed attempts come first because a successful logout spends the token: the same header
  // gets 200 once and 401 after that.
  EXPECT_EQ(logout("Bearer not-a-token").status, 401u);
  EXPECT_EQ(logout(token).status, 401u);  // no "Bearer "
  EXPECT_EQ(logout("Bearer " + token).status, 200u);
  EXPECT_EQ(logout("Bearer " + token).status, 401u);

  const auto devices = fake.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, device_id);
  // The refused refreshes changed nothing: the device still holds the credential from the last
  // successful one. Likewise only the accepted logout is counted.
  EXPECT_EQ(devices[0].refresh_credential, text(again.body, "refresh_credential"));
  EXPECT_EQ(devices[0].logouts, 1u);

  // The list has to keep spent and superseded values too, such as first_credential, not just those
  // still valid.
  const auto secrets = fake.issued_secrets();
  for (const auto& s : {poll_secret, exchange_token, first_credential, second_credential, token,
                        text(created.body, "manual_code"), text(created.body, "qr_uri")}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end());
  }
  // The server name comes from the TLS handshake, so it is checked only in that mode.
  if (GetParam()) {
    EXPECT_EQ(fake.request(0).server_name, "localhost");
  }
}

// A device signed in without a challenge, as a test that starts from a stored credential needs:
// its credential refreshes and rotates like an exchanged one; no challenge exists.
TEST_P(FakeHostedFunctions, SignsADeviceInWithoutAChallenge) {
  fake_hosted_functions fake(options_for(GetParam(), "/functions/v1/device-auth"));
  const auto device = fake.sign_in_device();
  // Signing in directly sends no HTTP request, so a test's own request indexes still start at 0.
  EXPECT_EQ(fake.request_count(), 0u);
  const auto secrets = fake.issued_secrets();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), device.refresh_credential), secrets.end());

  const auto rotated = call(fake, verb::post, "refresh", {},
                            {{"device_id", device.device_id},
                             {"idempotency_key", "k1"},
                             {"refresh_credential", device.refresh_credential}});
  ASSERT_EQ(rotated.status, 200u);
  EXPECT_EQ(text(rotated.body, "device_id"), device.device_id);
  const auto devices = fake.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].refresh_credential, text(rotated.body, "refresh_credential"));
  // device is a copy taken before the refresh, so it still holds the old credential to compare
  // with.
  EXPECT_NE(devices[0].refresh_credential, device.refresh_credential);
}

TEST_P(FakeHostedFunctions, OnlyTheChallengesPollSecretPollsOrCancelsIt) {
  hosted_functions_options o = options_for(GetParam(), "/fn");
  // Approval on the first accepted poll makes a wrongly counted refusal visible: had one counted,
  // polls would exceed 1 below.
  o.device_auth.approve_on_poll = 1;
  o.device_auth.expires_at = "2030-01-01T00:00:00Z";
  o.device_auth.account_display.reset();
  fake_hosted_functions fake(o);
  const auto created = call(fake, verb::post, "challenges", {},
                            {{"app_version", "0.1.0"},
                             {"device_name", "d"},
                             {"installation_id", "i"},
                             {"platform", "windows"}});
  ASSERT_EQ(created.status, 200u);
  EXPECT_EQ(text(created.body, "expires_at"), "2030-01-01T00:00:00Z");
  const std::string id = text(created.body, "challenge_id");
  const std::string secret = text(created.body, "poll_secret");
  const std::string status = "challenges/" + id + "/status";

  const auto wrong = call(fake, verb::get, status, {net::make_header("X-Poll-Secret", "guess")});
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(error_code_of(wrong), "invalid_poll_secret");
  // A missing header is refused with the same status as a wrong secret.
  EXPECT_EQ(call(fake, verb::get, status).status, 401u);
  // The secret is a real one here, so the refusal can only be about the unknown id.
  EXPECT_EQ(error_code_of(call(fake, verb::get, "challenges/ch-none/status",
                               {net::make_header("X-Poll-Secret", secret)})),
            "challenge_not_found");
  EXPECT_EQ(call(fake, verb::post, "exchange", {},
                 {{"challenge_id", id}, {"exchange_token", "xt"}, {"idempotency_key", "k"}})
                .status,
            401u);  // not approved yet

  // Refused polls do not count: the first accepted one approves.
  const auto approved = call(fake, verb::get, status, {net::make_header("X-Poll-Secret", secret)});
  EXPECT_EQ(text(approved.body, "status"), "approved");
  // Takes a new snapshot on each call. ASSERT_EQ cannot be used in a lambda that returns a value,
  // so an empty list yields a default challenge and the comparisons fail without indexing past the
  // end.
  const auto seen = [&fake] {
    const auto all = fake.challenges();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? hosted_challenge{} : all[0];
  };
  EXPECT_EQ(seen().challenge_id, id);
  EXPECT_EQ(seen().poll_secret, secret);
  EXPECT_EQ(seen().state, "approved");
  // Three refused polls went before (wrong secret, no secret, unknown id), and only the accepted
  // one is counted.
  EXPECT_EQ(seen().polls, 1u);

  // Cancelling takes the secret in the JSON body, not in the X-Poll-Secret header. A wrong one is
  // refused, and the right one cancels even a challenge that is already approved.
  EXPECT_EQ(call(fake, verb::post, "challenges/" + id + "/cancel", {},
                 {{"idempotency_key", "k"}, {"poll_secret", "guess"}})
                .status,
            401u);
  EXPECT_EQ(call(fake, verb::post, "challenges/" + id + "/cancel", {},
                 {{"idempotency_key", "k"}, {"poll_secret", secret}})
                .status,
            200u);
  EXPECT_EQ(text(call(fake, verb::get, status, {net::make_header("X-Poll-Secret", secret)}).body,
                 "status"),
            "cancelled");
  EXPECT_EQ(seen().state, "cancelled");
  // The poll that reported "cancelled" was accepted, so it counts as the second.
  EXPECT_EQ(seen().polls, 2u);
  // Malformed bodies and unknown routes get the error envelope.
  EXPECT_EQ(error_code_of(call(fake, verb::post, "challenges", {}, {{"platform", "windows"}})),
            "invalid_request");
  EXPECT_EQ(error_code_of(call(fake, verb::post, "nowhere")), "not_found");
  // A known route with the wrong method gets 405, unlike the unknown route above, which gets
  // not_found.
  EXPECT_EQ(call(fake, verb::get, "refresh").status, 405u);
}

TEST_P(FakeHostedFunctions, ScriptedAnswersComeFirstPerRouteAndInOrder) {
  hosted_functions_options o = options_for(GetParam(), "/functions/v1/device-auth");
  o.device_auth.approve_on_poll = 1;
  fake_hosted_functions fake(o);
  relay_response unavailable;
  unavailable.status = 503;
  unavailable.body = R"({"error":{"code":"busy","message":"Try later"}})";
  // The two scripts also differ in framing: this body arrives in chunks, while the next one ends
  // when the connection closes. The client must read both in full.
  unavailable.body_framing = relay_response::framing::chunked;
  relay_response close_delimited;
  close_delimited.status = 200;
  close_delimited.body = R"({"status":"pending"})";
  close_delimited.body_framing = relay_response::framing::close_delimited;
  fake.script("GET", "challenges/*/status", unavailable);
  fake.script("GET", "challenges/*/status", close_delimited);
  relay_response wrong_method;
  wrong_method.status = 418;
  // Queued for PUT, while the test polls with GET: status 418 showing up in an answer would mean
  // that the method was ignored in matching.
  fake.script("PUT", "challenges/*/status", wrong_method);

  const auto created = call(fake, verb::post, "challenges", {},
                            {{"device_name", "d"}, {"installation_id", "i"}, {"platform", "p"}});
  const std::string id = text(created.body, "challenge_id");
  const std::vector<net::http_header> secret = {
      net::make_header("X-Poll-Secret", text(created.body, "poll_secret"))};
  const std::string status = "challenges/" + id + "/status";
  EXPECT_EQ(call(fake, verb::get, status, secret).status, 503u);
  EXPECT_EQ(text(call(fake, verb::get, status, secret).body, "status"), "pending");
  // The scripts are used up: the machine answers, and its first poll is the first it saw.
  EXPECT_EQ(text(call(fake, verb::get, status, secret).body, "status"), "approved");

  // A script matches any id, the empty and an encoded one included, and only its route.
  fake.script("", "challenges/*/status", unavailable);
  // An empty method matches any method. Each script answers one request, so two are queued for the
  // two calls that follow.
  fake.script("", "challenges/*/status", unavailable);
  EXPECT_EQ(call(fake, verb::get, "challenges//status").status, 503u);
  EXPECT_EQ(call(fake, verb::get, "challenges/a%2Fb%3Fc%23d/status").status, 503u);
  // The star covers one path segment. An encoded slash, as in a%2Fb, stays inside its segment, but
  // a/b makes two and matches no route.
  EXPECT_EQ(call(fake, verb::get, "challenges/a/b/status").status, 404u);

  const auto recorded = fake.requests();
  // One create, three polls and three odd ids make seven, including the request answered with 404.
  // Index 5 is therefore the encoded id, whose escapes must be kept as sent.
  ASSERT_EQ(recorded.size(), 7u);
  EXPECT_EQ(recorded[5].target, "/functions/v1/device-auth/challenges/a%2Fb%3Fc%23d/status");
  EXPECT_EQ(fake.route_of(recorded[5]), "challenges/a%2Fb%3Fc%23d/status");
  EXPECT_EQ(recorded[1].header("X-Poll-Secret"), text(created.body, "poll_secret"));
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  // Boost.JSON objects keep insertion order, so the recorded text can be compared exactly.
  EXPECT_EQ(recorded[0].body, R"({"device_name":"d","installation_id":"i","platform":"p"})");
}

TEST_P(FakeHostedFunctions, ServesAnyBasePathAndNothingOutsideIt) {
  struct base_case {
    std::string base_path;
    std::string url_path;
  };
  // Base paths are normalised: a trailing slash is dropped, a missing leading one is added, and
  // "/" and "" both mean no path. The escape %2F must survive.
  const base_case cases[] = {{"/", ""},
                             {"", ""},
                             {"/a/b%2Fc/", "/a/b%2Fc"},
                             {"functions/v1/device-auth", "/functions/v1/device-auth"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_path);
    fake_hosted_functions fake(options_for(GetParam(), c.base_path));
    // The port anchors the comparison: with port 8080 and "/a/b%2Fc" the URL must end in
    // "8080/a/b%2Fc", so a doubled slash fails.
    EXPECT_TRUE(fake.base_url().ends_with(std::to_string(fake.port()) + c.url_path));
    EXPECT_EQ(call(fake, verb::post, "challenges", {},
                   {{"device_name", "d"}, {"installation_id", "i"}, {"platform", "p"}})
                  .status,
              200u);
  }
  fake_hosted_functions fake(options_for(GetParam(), "/fn/device-auth"));
  net::http_request outside;
  outside.method = verb::post;
  const std::string base = fake.base_url();
  // Cutting the base path off leaves scheme, host and port, from which URLs outside the base can
  // be built.
  const std::string origin =
      base.substr(0, base.size() - std::string_view("/fn/device-auth").size());
  // The paths leave out the base, extend its last segment, and stop at its parent. The second
  // would pass a plain string prefix test, so the base must end at a segment boundary.
  for (const auto& path : {"/challenges", "/fn/device-authx/challenges", "/fn/challenges"}) {
    outside.url = boost::urls::parse_uri(origin + path).value();
    // Calls http_fetch directly, because send would put the base path in front.
    auto response = run_awaitable(
        m_pool.executor(), net::http_fetch(m_pool.executor(), outside, client_options(), 65536),
        std::chrono::seconds(30));
    ASSERT_TRUE(response.has_value()) << path;
    EXPECT_EQ(response->head.status, 404u) << path;
    // Requests outside the base are still recorded, but they have no route.
    EXPECT_EQ(fake.route_of(fake.request(fake.request_count() - 1)), std::nullopt);
  }
}

TEST_P(FakeHostedFunctions, ScriptedFaultsReachTheClient) {
  fake_hosted_functions fake(options_for(GetParam(), "/fn"));
  relay_response lying;
  lying.body = "{}";
  // Two bytes are sent where ten are declared, so the client keeps waiting for eight more.
  lying.declared_length = 10;
  relay_response dropped;
  dropped.drop_without_answer = true;
  relay_response stalled;
  stalled.body = std::string(100, ' ');
  // Only the first 10 of the 100 bytes are sent before the answer stalls.
  stalled.stall_after_body_bytes = 10;
  fake.script("POST", "refresh", lying);
  fake.script("POST", "refresh", dropped);
  fake.script("POST", "refresh", stalled);

  // The lying length leaves the body unfinished and the stall holds it: both run into the
  // client's deadline, kept short here. The drop ends the exchange at once.
  auto quick = client_options();
  // Must stay well below the 30 seconds that send waits, so that the client's own timeout is what
  // ends the request.
  quick.total_timeout = std::chrono::milliseconds(300);
  // The scripts are used in the order they were queued, so the expected errors must follow the
  // same order: lying, dropped, stalled.
  EXPECT_EQ(send(fake, verb::post, "refresh", {}, "{}", quick).error().kind,
            net::net_error_kind::timeout);
  EXPECT_EQ(send(fake, verb::post, "refresh", {}, "{}", quick).error().kind,
            net::net_error_kind::receive_failed);
  EXPECT_EQ(send(fake, verb::post, "refresh", {}, "{}", quick).error().kind,
            net::net_error_kind::timeout);
  // Requests that end in a fault are still counted, including the one dropped without an answer.
  EXPECT_TRUE(fake.wait_for_requests(3, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quillora::testing
