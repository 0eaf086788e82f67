// The six device-auth requests as they reach the server: method, target, headers and body bytes,
// the challenge id as one path segment, and the answers each one takes.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/device_auth/edge_client.hpp"
#include "backend/device_auth/tests/edge_fixture.hpp"

namespace quillora::device_auth {
namespace {

using namespace edge_testing;

// The path of the fixture's default base() plus the "/" that the client puts between base and
// request. It must change together with that default. Targets seen by the server carry it; the
// diagnostic lines show only what follows it.
const std::string k_prefix = "/functions/v1/device-auth/";

// The id is pasted into the JSON without escaping, so it must hold no quote, backslash or control
// character. The poll secret is secret_text("ps"), the same text as m_poll, which lets a test
// compare the two.
std::string create_body(std::string_view challenge_id) {
  return R"({"challenge_id":")" + std::string(challenge_id) + R"(","manual_code":")" +
         secret_text("mc") + R"(","qr_uri":")" + secret_text("https://approve.example/q") +
         R"(",)"
         R"("expires_at":"2030-01-01T00:10:00Z","poll_secret":")" +
         secret_text("ps") + R"("})";
}

// A test queues an answer on the relay, runs one operation, and then calls expect_request. That
// order matters: expect_request looks at the last request recorded and at the lines kept by the
// last run(), so another operation in between would make it check the wrong one. It also expects a
// response line with status 200, so it suits successful answers only.
class EdgeRequestsTest : public EdgeFixture {
 protected:
  // The one request the server saw last.
  quillora::testing::recorded_request last() const {
    const auto count = m_relay->request_count();
    // EXPECT_GT reports a missing request but does not leave the function, so the index below must
    // cope with a count of 0, where count - 1 would wrap around.
    EXPECT_GT(count, 0u);
    return m_relay->request(count == 0 ? 0 : count - 1);
  }

  // Method, target, body, and exactly the headers named (beside Host and Content-Length, which
  // the HTTP layer writes).
  void expect_request(const std::string& method, const std::string& path,
                      const std::optional<std::string>& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    const auto seen = last();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.target, k_prefix + path);
    EXPECT_EQ(seen.body, body.value_or(""));
    // Without a body the expected value is nullopt, so the header must be absent, not merely
    // empty.
    EXPECT_EQ(seen.header("Content-Type"),
              body ? std::optional<std::string>("application/json") : std::nullopt);
    // A request without a body must not even announce a length of 0.
    if (!body) {
      EXPECT_EQ(seen.header_count("Content-Length"), 0u);
    }
    // Counts the headers left after the three skipped below. The loop catches a header that is
    // unexpected or has a wrong value; the count after it catches one that is missing. With
    // X-Poll-Secret expected but not sent, the loop finds nothing to object to, yet own is 0
    // against 1.
    std::size_t own = 0;
    for (const auto& [name, value] : seen.headers) {
      if (net::header_name_equals(name, "Host") ||
          net::header_name_equals(name, "Content-Length") ||
          net::header_name_equals(name, "Content-Type")) {
        // Content-Type is left out of the count because it has been checked above against the
        // body.
        continue;
      }
      ++own;
      EXPECT_TRUE(std::count(headers.begin(), headers.end(), std::pair{name, value}) == 1)
          << "unexpected header " << name;
    }
    EXPECT_EQ(own, headers.size());
    // The line shows the method and relative path, and no secret.
    EXPECT_EQ(m_lines, request_line(method, path) + response_line(path, 200));
    // The expected lines are built from the path the test passes in, so equality alone would
    // accept a secret in that path. This search does not depend on it.
    EXPECT_EQ(m_lines.find(k_secret_marker), std::string::npos);
  }

  // These secrets are built by secret_text, as are those in the scripted answers, so a decoded
  // secret can be compared with its member. Each holds the marker, which is what gives the search
  // of m_lines its force.
  const credentials::secret_string m_poll{secret_text("ps")};
  const credentials::secret_string m_exchange_token{secret_text("xt")};
  const credentials::secret_string m_access{secret_text("at")};
  const credentials::secret_string m_refresh{secret_text("rc")};
  // A fixed key makes the request bodies predictable down to the byte.
  const std::string m_key = "0b9d3c8e-4c1f-4a5e-9b7d-2f6a1e8c3d40";
};

// Bodies are compared as text, so the order of members counts: app_version comes first when given.
// Without a version the member is left out, not sent as null. The quotes in the device name must
// arrive escaped.
TEST_F(EdgeRequestsTest, CreateChallenge) {
  struct create_case {
    std::optional<std::string> app_version;
    std::string body;
  };
  const create_case cases[] = {
      {std::nullopt,
       R"({"device_name":"Desk \"A\"","installation_id":"inst-1","platform":"windows"})"},
      {"0.3.1",
       R"({"app_version":"0.3.1","device_name":"Desk \"A\"","installation_id":"inst-1","platform":"windows"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_version.value_or("no app version"));
    // Queued before the call, because run() blocks until the operation has ended.
    m_relay->add_response(ok(create_body("ch-1")));
    const auto created =
        run(client()->create_challenge("inst-1", "Desk \"A\"", "windows", c.app_version));
    ASSERT_TRUE(created) << created.error().code;
    EXPECT_EQ(created->challenge_id, "ch-1");
    EXPECT_EQ(created->poll_secret, m_poll);
    expect_request("POST", "challenges", c.body, {});
  }
}

// The target is compared in full and the body must be empty, so the secret cannot also travel in
// the URL or the body.
TEST_F(EdgeRequestsTest, ChallengeStatusSendsThePollSecretOnlyInItsHeader) {
  m_relay->add_response(
      ok(R"({"status":"approved","exchange_token":")" + secret_text("xt") + R"("})"));
  const auto status = run(client()->challenge_status("ch-1", m_poll));
  ASSERT_TRUE(status) << status.error().code;
  EXPECT_EQ(status->status, "approved");
  // An empty optional never equals a value, so this also shows that the token is present.
  EXPECT_EQ(status->exchange_token, m_exchange_token);
  expect_request("GET", "challenges/ch-1/status", std::nullopt,
                 {{"X-Poll-Secret", std::string(m_poll.expose())}});
}

// The header list passed here is empty, so a poll secret sent as a header as well would fail the
// check.
TEST_F(EdgeRequestsTest, CancelChallengeSendsThePollSecretOnlyInItsBody) {
  m_relay->add_response(ok("{}"));
  const auto cancelled = run(client()->cancel_challenge("ch-1", m_poll, m_key));
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  expect_request("POST", "challenges/ch-1/cancel",
                 R"({"idempotency_key":")" + m_key + R"(","poll_secret":")" +
                     std::string(m_poll.expose()) + R"("})",
                 {});

  // Refused with the service's envelope; and an empty success is no JSON value.
  m_relay->add_response(
      answer(404, R"({"error":{"code":"challenge_not_found","message":"No such challenge."}})"));
  auto refused = run(client()->cancel_challenge("ch-1", m_poll, m_key));
  ASSERT_FALSE(refused);
  // The code and message come from the envelope and the 404 from the response, joined in one
  // error.
  EXPECT_EQ(refused.error(),
            EdgeError::with_status(404, "challenge_not_found", "No such challenge."));
  m_relay->add_response(ok(""));
  refused = run(client()->cancel_challenge("ch-1", m_poll, m_key));
  ASSERT_FALSE(refused);
  // Status 200 is not enough for success: the empty body turns the call into an error that carries
  // no word from the service.
  EXPECT_EQ(refused.error(), invalid_edge_response());
}

// Both calls get the same token answer and differ in what they send: exchange gives the challenge
// id with its one token, refresh the device id with the stored credential. Each sends its secret
// in the body and no header of its own.
TEST_F(EdgeRequestsTest, ExchangeAndRefresh) {
  const std::string token_answer = R"({"access_token":")" + secret_text("at") +
                                   R"(","device_id":"dev-1","refresh_credential":")" +
                                   secret_text("rc") + R"(","account":{"display":"Ada"}})";
  m_relay->add_response(ok(token_answer));
  const auto exchanged = run(client()->exchange("ch-1", m_exchange_token, m_key));
  ASSERT_TRUE(exchanged) << exchanged.error().code;
  EXPECT_EQ(exchanged->access_token, m_access);
  EXPECT_EQ(exchanged->refresh_credential, m_refresh);
  expect_request("POST", "exchange",
                 R"({"challenge_id":"ch-1","exchange_token":")" +
                     std::string(m_exchange_token.expose()) + R"(","idempotency_key":")" + m_key +
                     R"("})",
                 {});

  m_relay->add_response(ok(token_answer));
  const auto refreshed = run(client()->refresh(refresh_grant{"dev-1", m_refresh}, m_key));
  ASSERT_TRUE(refreshed) << refreshed.error().code;
  EXPECT_EQ(refreshed->device_id, "dev-1");
  expect_request("POST", "refresh",
                 R"({"device_id":"dev-1","idempotency_key":")" + m_key +
                     R"(","refresh_credential":")" + std::string(m_refresh.expose()) + R"("})",
                 {});

  // A success answer that lacks a required field.
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh" : "exchange");
    // access_token is the missing field; the device id and the credential are there, so a partly
    // filled answer must not pass as a success.
    m_relay->add_response(ok(R"({"device_id":"dev-1","refresh_credential":"r"})"));
    // Both branches of the conditional must share a type, which holds because exchange and refresh
    // return the same kind of result.
    const auto got = refresh ? run(client()->refresh(refresh_grant{"dev-1", m_refresh}, m_key))
                             : run(client()->exchange("ch-1", m_exchange_token, m_key));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), invalid_edge_response());
  }
}

// The access token goes in the Authorization header and is absent from the body, which is compared
// whole.
TEST_F(EdgeRequestsTest, LogoutSendsTheBearerAndTheKeyOnly) {
  m_relay->add_response(ok(R"({"revoked":true})"));
  const auto out = run(client()->logout(m_access, m_key));
  ASSERT_TRUE(out) << out.error().code;
  expect_request("POST", "logout", R"({"idempotency_key":")" + m_key + R"("})",
                 {{"Authorization", "Bearer " + std::string(m_access.expose())}});
}

// A challenge id stays inside its one path segment; ids that a segment cannot hold are refused
// when the challenge is created.
TEST_F(EdgeRequestsTest, ChallengeIdsAsOnePathSegment) {
  struct id_case {
    // The raw id as the service gives it, before any encoding.
    std::string id;
    std::optional<std::string> segment;  // none: refused by create_challenge
  };
  // In "a b%2F\xC3\xA9" the space becomes %20, the percent sign itself becomes %25, giving %252F,
  // and each byte of the two-byte letter is encoded alone. An id that looks encoded is thus
  // encoded again, not taken as it is. "." and ".." are refused because URL rules treat them as
  // steps within the path, and an empty id would leave no segment; "..." is an ordinary name.
  const id_case cases[] = {
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"ch-12_Ab.c~d", "ch-12_Ab.c~d"},
      {"a b%2F\xC3\xA9", "a%20b%252F%C3%A9"},
      {"...", "..."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    m_relay->add_response(ok(create_body(c.id)));
    const auto created = run(client()->create_challenge("inst-1", "Desk", "windows", std::nullopt));
    // The rest of the answer is the same well-formed body as in the accepted rows, so the id alone
    // causes the refusal.
    if (!c.segment) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), EdgeError::create("invalid_response", "Edge response is invalid"));
      // A refused row has no challenge to ask about, so no further answers are queued for it.
      continue;
    }
    ASSERT_TRUE(created) << created.error().code;
    // The id is handed back unencoded; encoding happens when a path is built from it. Were it
    // encoded here too, the requests below would encode it twice.
    ASSERT_EQ(created->challenge_id, c.id);

    m_relay->add_response(ok(R"({"status":"pending"})"));
    ASSERT_TRUE(run(client()->challenge_status(created->challenge_id, created->poll_secret)));
    const std::string status_path = "challenges/" + *c.segment + "/status";
    EXPECT_EQ(last().target, k_prefix + status_path);
    // The diagnostic lines carry the encoded segment, the same form as in the target.
    EXPECT_EQ(m_lines, request_line("GET", status_path) + response_line(status_path, 200));

    m_relay->add_response(ok("{}"));
    ASSERT_TRUE(
        run(client()->cancel_challenge(created->challenge_id, created->poll_secret, m_key)));
    // Cancel builds its own path, so the encoding is checked for it as well as for status.
    EXPECT_EQ(last().target, k_prefix + "challenges/" + *c.segment + "/cancel");
  }
}

}  // namespace
}  // namespace quillora::device_auth
