// The reading rules of the device-auth function's success answers and of its error envelope.
#include "backend/device_auth/edge_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::device_auth {
namespace {

// Secret values hold "sEcReT", which the suite's output is scanned for (edge_fixture.hpp).

struct body_case {
  // Shown by SCOPED_TRACE when a check fails, so it has to tell one row from the next.
  const char* why;
  // Handed to the decoder byte for byte, which lets rows test white space, duplicate members and
  // broken JSON.
  std::string body;
  // Says whether the body decodes at all. The values of the decoded fields are checked after the
  // tables, on separate bodies.
  bool accepted;
};

// Each refusal is the one fixed error; the reader's wording never shows.
template <class R>
void expect_cases(const std::vector<body_case>& cases) {
  // R cannot be deduced from the arguments, so the caller names the record. The checks are EXPECT,
  // not ASSERT, so a failing row does not hide the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = decode_edge_record<R>(c.body);
    // Compares in both directions: a body wrongly taken fails here just as one wrongly refused
    // does.
    EXPECT_EQ(got.has_value(), c.accepted);
    // error() may be read only when there is no value. The test asks the result and not
    // c.accepted, so a row that is refused against expectation has its error checked as well.
    if (!got) {
      EXPECT_EQ(got.error(), EdgeError::create("invalid_response", "Edge response is invalid"));
    }
  }
}

// The two literals join into one body. It serves both as the first row of the table and as the
// source of the field values checked after it.
const std::string k_create =
    R"({"challenge_id":"ch-1","manual_code":"WXYZ-sEcReT","qr_uri":"https://approve.example/q/sEcReT",)"
    R"("expires_at":"2030-01-01T00:10:00Z","poll_secret":"ps-sEcReT"})";

// The five strings are found by name: their order is free and a further member such as "interval"
// is passed over, so the service can add members without breaking the client. A missing, null or
// numeric member refuses the whole record, even when the other four are right. Empty strings
// decode, so a caller that needs text must check for it.
TEST(EdgeRecords, CreateResponse) {
  expect_cases<CreateResponse>({
      {"all five strings", k_create, true},
      {"members in another order",
       R"({"poll_secret":"p","expires_at":"e","qr_uri":"q","manual_code":"m","challenge_id":"c"})",
       true},
      {"one more member holding a number",
       R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e","poll_secret":"p",)"
       R"("interval":2})",
       true},
      {"empty strings are the caller's to judge",
       R"({"challenge_id":"x","manual_code":"","qr_uri":"","expires_at":"","poll_secret":""})",
       true},
      {"no poll secret", R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e"})",
       false},
      {"expiry as a number",
       R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":5,"poll_secret":"p"})",
       false},
      {"poll secret null",
       R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e","poll_secret":null})",
       false},
      {"the five strings by position", R"(["c","m","q","e","p"])", false},
  });
  // The table's first row covers whether k_create decodes, so the value is taken here without a
  // check of its own.
  const auto created = decode_edge_record<CreateResponse>(k_create).value();
  EXPECT_EQ(created.challenge_id, "ch-1");
  // The manual code, QR address and poll secret have to be read through expose(), while the id and
  // the expiry are plain strings.
  EXPECT_EQ(created.manual_code.expose(), "WXYZ-sEcReT");
  EXPECT_EQ(created.qr_uri.expose(), "https://approve.example/q/sEcReT");
  EXPECT_EQ(created.expires_at, "2030-01-01T00:10:00Z");
  EXPECT_EQ(created.poll_secret.expose(), "ps-sEcReT");
}

// Only status is required, and its text is not limited to known words, so a caller must cope with
// "Approved?". With "Status" the required member counts as missing. A repeated member is refused
// rather than resolved to its first or last value, so {"status":"pending","status":"approved"} can
// never read as approved.
TEST(EdgeRecords, StatusResponse) {
  expect_cases<StatusResponse>({
      {"pending alone", R"({"status":"pending"})", true},
      {"approved with a null token", R"({"status":"approved","exchange_token":null})", true},
      {"any status text", R"({"status":"Approved?"})", true},
      {"status twice", R"({"status":"pending","status":"approved"})", false},
      {"token twice", R"({"status":"approved","exchange_token":"a","exchange_token":"b"})", false},
      {"status null", R"({"status":null})", false},
      {"names are case-sensitive", R"({"Status":"approved"})", false},
      {"token as a number", R"({"status":"approved","exchange_token":7})", false},
      {"by position", R"(["approved","x"])", false},
  });
  const auto approved =
      decode_edge_record<StatusResponse>(R"({"exchange_token":"xt-sEcReT","status":"approved"})");
  // ASSERT stops the test here, because the lines below reach into the result and that needs a
  // value.
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, "approved");
  ASSERT_TRUE(approved->exchange_token);
  EXPECT_EQ(approved->exchange_token->expose(), "xt-sEcReT");
  // A null token gives an empty optional, not a secret with empty text, so its presence alone
  // tells the caller whether there is a token to exchange.
  EXPECT_FALSE(decode_edge_record<StatusResponse>(R"({"status":"approved","exchange_token":null})")
                   ->exchange_token);
}

// The access token and device id are required; the credential and account may be left out. An
// account that is given must be an object with one display string: null counts as no account and
// {"display":"Ada","id":7} is taken, but {} refuses the whole answer, although the tokens in it
// are good.
TEST(EdgeRecords, TokenResponse) {
  expect_cases<TokenResponse>({
      {"without credential and account", R"({"access_token":"a","device_id":"d"})", true},
      {"account null", R"({"access_token":"a","device_id":"d","account":null})", true},
      {"account with more members",
       R"({"access_token":"a","device_id":"d","account":{"display":"Ada","id":7}})", true},
      {"account empty", R"({"access_token":"a","device_id":"d","account":{}})", false},
      {"display null", R"({"access_token":"a","device_id":"d","account":{"display":null}})", false},
      {"display twice",
       R"({"access_token":"a","device_id":"d","account":{"display":"A","display":"B"}})", false},
      {"account as a string", R"({"access_token":"a","device_id":"d","account":"Ada"})", false},
      {"account by position", R"({"access_token":"a","device_id":"d","account":["Ada"]})", false},
      {"device id as a number", R"({"access_token":"a","device_id":5})", false},
      {"credential as an object", R"({"access_token":"a","device_id":"d","refresh_credential":{}})",
       false},
      {"no access token", R"({"device_id":"d","refresh_credential":"r"})", false},
      {"by position", R"(["a","d","r",{"display":"Ada"}])", false},
  });
  // Holds both optional members, so each field is shown to land in its own place; the four values
  // differ, and a mix-up would fail.
  const auto full = decode_edge_record<TokenResponse>(
      R"({"access_token":"at-sEcReT","device_id":"dev-1","refresh_credential":"rc-sEcReT",)"
      R"("account":{"display":"Ada Lovelace"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token.expose(), "at-sEcReT");
  EXPECT_EQ(full->device_id, "dev-1");
  ASSERT_TRUE(full->refresh_credential);
  EXPECT_EQ(full->refresh_credential->expose(), "rc-sEcReT");
  ASSERT_TRUE(full->account);
  EXPECT_EQ(full->account->display, "Ada Lovelace");
  // The smallest accepted answer. Both optional members must come out empty, so that a caller can
  // tell "not given" from a given value.
  const auto bare = decode_edge_record<TokenResponse>(R"({"access_token":"a","device_id":"d"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->refresh_credential);
  EXPECT_FALSE(bare->account);
}

// The framing of a body is the same for every record.
TEST(EdgeRecords, OneJsonValueWithWhiteSpaceAround) {
  // StatusResponse serves as the sample because {"status":"s"} is enough to satisfy it, which
  // leaves the bytes around the object as the cause of a refusal in the framing rows. Rows such as
  // null and 200 are valid JSON but no object, so this record refuses them, while
  // boost::json::value below takes null.
  expect_cases<StatusResponse>({
      {"line feed after", "{\"status\":\"s\"}\n", true},
      {"all four white-space bytes around", " \t\r\n{\"status\":\"s\"} \t\r\n", true},
      {"a second value after", R"({"status":"s"}{"status":"t"})", false},
      {"another character after", R"({"status":"s"}x)", false},
      {"form feed is no JSON white space", "{\"status\":\"s\"}\f", false},
      {"empty", "", false},
      {"empty array", "[]", false},
      {"null", "null", false},
      {"bare string", R"("approved")", false},
      {"number", "200", false},
      {"true", "true", false},
      {"cut short", R"({"status":"s")", false},
  });
  // Any JSON value satisfies the answers that decode none; an empty body or trailing data do not.
  expect_cases<boost::json::value>({
      {"empty object", "{}", true},
      {"null", "null", true},
      {"array", "[1,2]", true},
      {"string with white space", " \"ok\"\n", true},
      {"empty", "", false},
      {"white space only", " \n", false},
      {"trailing data", "{} {}", false},
      {"not JSON", "<html>", false},
  });
}

// Reading an envelope gives an error for each of these bodies, even an empty one or an HTML page.
// Code and message fall back separately: {"code":400,"message":"Bad."} keeps its message but gets
// edge_error as code, since the code is no string. Once an error object is there, the top level is
// not used to fill gaps: the inner code comes with "Edge request failed", not with "Outer.".
TEST(EdgeRecords, ErrorEnvelope) {
  struct envelope_case {
    const char* why;
    std::string body;
    std::string code;
    std::string message;
  };
  const envelope_case cases[] = {
      {"the usual envelope",
       R"({"error":{"code":"device_revoked","message":"This desktop was signed out."}})",
       "device_revoked", "This desktop was signed out."},
      {"code and message at the top", R"({"code":"conflict","message":"Try again later."})",
       "conflict", "Try again later."},
      {"an error member wins over top-level members",
       R"({"code":"outer","message":"Outer.","error":{"code":"inner"}})", "inner",
       "Edge request failed"},
      {"error as a string", R"({"error":"bad_request"})", "edge_error", "Edge request failed"},
      {"a number as code", R"({"error":{"code":400,"message":"Bad."}})", "edge_error", "Bad."},
      {"an HTML page", "<html><body>Bad gateway</body></html>", "edge_error",
       "Edge request failed"},
      {"empty", "", "edge_error", "Edge request failed"},
      {"an array", R"([{"code":"x"}])", "edge_error", "Edge request failed"},
      {"a secret quoted by the service is redacted",
       R"({"error":{"code":"bad_token","message":"Token Bearer abc.def was refused"}})",
       "bad_token", "Token Bearer [REDACTED] was refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The status comes from the argument, not from the body, so 409 must appear in each result,
    // including those whose body could not be read.
    EXPECT_EQ(edge_error_from_envelope(409, c.body),
              EdgeError::with_status(409, c.code, c.message));
  }
}

}  // namespace
}  // namespace quillora::device_auth
