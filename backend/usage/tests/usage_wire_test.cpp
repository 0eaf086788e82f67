// The usage function's wire format: the request bodies byte for byte, the strict readers of the
// three answers over their edge cases, the lease-id rule, and the lenient rejection envelope.
#include "backend/usage/usage_wire.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/json/writer.hpp"

namespace quillora::usage {
namespace {

// One row of an accept-or-reject table. `why` is a bare pointer, so it must point at text that
// outlives the row, as the string literals below do.
struct body_case {
  const char* why;
  std::string body;
  bool accepted;
};

// The type R appears in no argument, so the caller has to name it. Rows check acceptance and the
// error; what an accepted body decodes to is compared separately in the tests.
template <class R>
void expect_cases(const std::vector<body_case>& cases) {
  for (const auto& c : cases) {
    // Names the row in a failure message, since the EXPECT checks let the loop go on to the rows
    // after a failed one.
    SCOPED_TRACE(c.why);
    const auto got = decode_usage_answer<R>(c.body);
    EXPECT_EQ(got.has_value(), c.accepted) << c.body;
    // An accepted body has no error to compare, and one accepted by mistake has been reported by
    // the check above.
    if (!got) {
      // The reader's own wording never shows, whatever failed.
      EXPECT_EQ(got.error(), device_auth::EdgeError::create(
                                 "invalid_response", "Usage service returned an invalid response"));
    }
  }
}

// A lease object whose members are given in `fields`, with the required ones filled in first.
std::string lease_with(const std::string& fields = "") {
  // Left without its closing brace so that more members can follow. With `"stopped_at":null` the
  // result ends in `"stop":false,"stopped_at":null}`. Nothing looks for a name already present,
  // and the rows about a member given twice rely on that.
  std::string body =
      R"({"id":"lease-1","status":"prepared","lease_version":1,"billable_seconds":0,)"
      R"("prepared_expires_at":"2030-01-01T00:05:00Z","stop":false)";
  // The comma goes in together with the fields; written for an empty `fields`, it would leave `,}`
  // and make the base lease invalid JSON.
  if (!fields.empty())
    body += "," + fields;
  return body + "}";
}

// An operation answer around `lease`, with `rest` after "replayed".
std::string operation_with(const std::string& lease, const std::string& rest = "") {
  // `lease` goes in as raw JSON, so a row can pass an object, an array or a damaged value. `rest`
  // is one or more complete members without a comma in front.
  std::string body = R"({"lease":)" + lease + R"(,"replayed":false)";
  if (!rest.empty())
    body += "," + rest;
  return body + "}";
}

// Holds the member name as well as its value, so it can be passed as `rest`, or joined to itself
// with a comma to make a duplicate member.
const std::string k_proofs = R"("proofs":{"soniox_temp_key":"stk-1","tts":"tts-1"})";

// A lease whose integers or strings are replaced: `key` set to the raw JSON `value`.
std::string lease_replacing(const std::string& key, const std::string& value) {
  // Edits the text and not a parsed object, so `value` may be JSON that the reader must refuse,
  // such as `-0` or a broken escape.
  std::string lease = lease_with();
  // The quotes and the colon are part of the search text, so "stop" finds the member itself and
  // not the start of a longer name such as "stopped_at".
  const std::string marker = "\"" + key + "\":";
  const auto at = lease.find(marker);
  // EXPECT, because the fatal ASSERT forms need a function that returns void. The function
  // therefore runs on after a missing key, and `key` must be a member that `lease_with()` writes.
  EXPECT_NE(at, std::string::npos) << key;
  const auto from = at + marker.size();
  // The old value ends at the next comma or closing brace: `1` for "lease_version", `false` before
  // the last brace for "stop". This holds while no value in the base lease contains either
  // character; the time stamps contain colons, which do no harm.
  const auto to = lease.find_first_of(",}", from);
  lease.replace(from, to - from, value);
  return lease;
}

TEST(UsageWireBodies, PrepareBodyIsCompactWithKeysInByteOrder) {
  // In byte order "client_instance_id" comes before "client_type", because the two first differ at
  // `i` against `t`; "idempotency_key" follows both. The comparison is of whole texts, so one
  // added space or a changed key order fails it.
  EXPECT_EQ(
      prepare_body("3f0e5a1c-8d4b-4c2e-9a7f-1b2c3d4e5f60", "9b2f4c1e-6a7d-4e3b-8c5f-0a1b2c3d4e5f"),
      R"({"client_instance_id":"3f0e5a1c-8d4b-4c2e-9a7f-1b2c3d4e5f60",)"
      R"("client_type":"desktop","idempotency_key":"9b2f4c1e-6a7d-4e3b-8c5f-0a1b2c3d4e5f"})");
  // The identifier is sent as the device session gave it, escaped where JSON asks.
  EXPECT_EQ(prepare_body("A\"B", "k"),
            R"({"client_instance_id":"A\"B","client_type":"desktop","idempotency_key":"k"})");
}

TEST(UsageWireBodies, OperationBodyHoldsOnlyTheKey) {
  // The lease id and the operation are not repeated in the body, since the client puts both into
  // the request path.
  EXPECT_EQ(operation_body("9b2f4c1e-6a7d-4e3b-8c5f-0a1b2c3d4e5f"),
            R"({"idempotency_key":"9b2f4c1e-6a7d-4e3b-8c5f-0a1b2c3d4e5f"})");
}

TEST(UsageWireLease, FieldRules) {
  // The proof stays valid in all rows of this test, so a refusal comes from the lease.
  const std::string proof = R"("proof":{"audience":"soniox-bootstrap","token":"bp-1"})";
  const auto prepare = [&](const std::string& lease) {
    return R"({"lease":)" + lease + "," + proof + "}";
  };
  // Counts must be written as plain digits: `12.0` and `1e3` are whole numbers and still fail, as
  // does `-0`. The upper bound is exact, with 18446744073709551615 accepted and one more refused.
  // The array form takes exactly eight elements, with null holding the place of an absent time
  // stamp, so the seven-element row fails although it lacks nothing but a null.
  expect_cases<PrepareResponse>({
      {"the required members alone", prepare(lease_with()), true},
      {"both optional time stamps null",
       prepare(lease_with(R"("last_heartbeat_at":null,"stopped_at":null)")), true},
      {"both optional time stamps given",
       prepare(lease_with(R"("last_heartbeat_at":"t1","stopped_at":"t2")")), true},
      {"no stop",
       prepare(R"({"id":"l","status":"s","lease_version":1,"billable_seconds":0,)"
               R"("prepared_expires_at":"e"})"),
       false},
      {"stop null", prepare(lease_replacing("stop", "null")), false},
      {"stop as 0", prepare(lease_replacing("stop", "0")), false},
      {"status null", prepare(lease_replacing("status", "null")), false},
      {"billable 0", prepare(lease_replacing("billable_seconds", "0")), true},
      {"billable 2^64 - 1", prepare(lease_replacing("billable_seconds", "18446744073709551615")),
       true},
      {"billable 2^64", prepare(lease_replacing("billable_seconds", "18446744073709551616")),
       false},
      {"billable 12.0", prepare(lease_replacing("billable_seconds", "12.0")), false},
      {"billable -1", prepare(lease_replacing("billable_seconds", "-1")), false},
      {"billable -0", prepare(lease_replacing("billable_seconds", "-0")), false},
      {"billable 1e3", prepare(lease_replacing("billable_seconds", "1e3")), false},
      {"billable as a string of digits", prepare(lease_replacing("billable_seconds", "\"12\"")),
       false},
      {"version null", prepare(lease_replacing("lease_version", "null")), false},
      {"a time stamp held as a number", prepare(lease_replacing("prepared_expires_at", "5")),
       false},
      {"a known member twice, both equal", prepare(lease_with(R"("stop":false)")), false},
      {"a known optional member twice, both null",
       prepare(lease_with(R"("stopped_at":null,"stopped_at":null)")), false},
      {"unknown members of every type are skipped",
       prepare(lease_with(R"("a":null,"b":[1,{"c":[true]}],"d":{"e":"f"},"g":1.5e300,"h":"x")")),
       true},
      {"an unknown member holding an unescaped control fails",
       prepare(lease_with("\"x\":\"a\x01\"")), false},
      {"an unknown member holding an unclosed string fails", prepare(lease_with(R"("x":"a)")),
       false},
      {"the lease by position",
       prepare(R"(["lease-1","prepared",1,0,"2030-01-01T00:05:00Z",null,null,false])"), true},
      {"the lease by position, one element short",
       prepare(R"(["lease-1","prepared",1,0,"2030-01-01T00:05:00Z",null,false])"), false},
      {"the lease by position, one element more",
       prepare(R"(["lease-1","prepared",1,0,"e",null,null,false,1])"), false},
      {"the lease as a string", prepare(R"("lease-1")"), false},
      {"the lease null", prepare("null"), false},
  });
}

TEST(UsageWireLease, StringRules) {
  // `raw` includes its own quotes, so a row controls the exact bytes between them, escapes and
  // invalid ones included.
  const auto with_status = [](const std::string& raw) {
    return R"({"lease":)" + lease_replacing("status", raw) +
           R"(,"proof":{"audience":"soniox-bootstrap","token":"bp-1"}})";
  };
  expect_cases<PrepareResponse>({
      {"escapes and a surrogate pair", with_status(R"("a\n\u00e9\ud83d\ude00")"), true},
      {"a lone leading surrogate", with_status(R"("\ud83d")"), false},
      {"a lone trailing surrogate", with_status(R"("\ude00")"), false},
      {"an invalid escape", with_status(R"("\q")"), false},
      {"a raw tab", with_status("\"a\tb\""), false},
      {"bytes that are no UTF-8", with_status("\"\xff\xfe\""), false},
      {"an encoded surrogate", with_status("\"\xed\xa0\x80\""), false},
  });
  const auto decoded = decode_usage_answer<PrepareResponse>(with_status(R"("a\n\u00e9")")).value();
  EXPECT_EQ(decoded.lease.status, "a\n\xc3\xa9");
}

TEST(UsageWireLease, IdMustBeASafePathSegment) {
  struct row {
    std::string id;
    bool safe;
  };
  // The id becomes one segment of "leases/{id}/{operation}", which the client resolves as a
  // relative reference. A slash, "?" or "#" would change where that segment ends, and "." or ".."
  // would be removed while resolving, taking "leases" along in the second case. "..." and ".x" are
  // ordinary names and pass.
  const std::vector<row> rows = {
      {"lease-1", true},     {"L.e_a~s-e.9", true}, {"...", true},  {".x", true},
      {"", false},           {".", false},          {"..", false},  {"a/b", false},
      {"../summary", false}, {"a?b", false},        {"a#b", false}, {"a%2Fb", false},
      {"a b", false},        {"a\\b", false},       {"a:b", false}, {"l\xc3\xa9", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_lease_id(r.id), r.safe) << r.id;
    // The id is written as a proper JSON string, with the backslash of `a\b` escaped, so that a
    // refusal comes from the id rule and not from broken JSON.
    std::string escaped;
    json::append_string(escaped, r.id);
    const auto lease = lease_replacing("id", escaped);
    // Prepare and operation answers alike: an unsafe id makes the whole answer invalid.
    EXPECT_EQ(decode_usage_answer<PrepareResponse>(R"({"lease":)" + lease +
                                                   R"(,"proof":{"audience":"a","token":"t"}})")
                  .has_value(),
              r.safe)
        << r.id;
    // The proofs are included so that this body is complete and the id is the one thing that can
    // decide the outcome.
    EXPECT_EQ(decode_usage_answer<OperationResponse>(operation_with(lease, k_proofs)).has_value(),
              r.safe)
        << r.id;
  }
}

TEST(UsageWirePrepare, Records) {
  const std::string lease = lease_with();
  // Object and array forms may be mixed: the array rows hold the lease as an object and the proof
  // in either form. Both elements are required, and no input that lacks a value, such as an empty
  // body or white space alone, counts as an empty answer.
  expect_cases<PrepareResponse>({
      {"lease and proof",
       R"({"lease":)" + lease + R"(,"proof":{"audience":"soniox-bootstrap","token":"bp-1"}})",
       true},
      {"as a two-element array", "[" + lease + R"(,{"audience":"a","token":"t"}])", true},
      {"the proof by position too", "[" + lease + R"(,["a","t"]])", true},
      {"as a one-element array", "[" + lease + "]", false},
      {"no proof", R"({"lease":)" + lease + "}", false},
      {"proof without token", R"({"lease":)" + lease + R"(,"proof":{"audience":"a"}})", false},
      {"proof token null", R"({"lease":)" + lease + R"(,"proof":{"audience":"a","token":null}})",
       false},
      {"a number", "5", false},
      {"empty", "", false},
      {"white space alone", " \n", false},
  });
  // The heartbeat time is given and the stop time left out, so one decode shows both states of an
  // optional time stamp.
  const auto decoded =
      decode_usage_answer<PrepareResponse>(
          R"({"lease":)" + lease_with(R"("last_heartbeat_at":"2030-01-01T00:00:15Z")") +
          R"(,"proof":{"audience":"soniox-bootstrap","token":"bp-1"}})")
          .value();
  EXPECT_EQ(decoded.lease.id, "lease-1");
  EXPECT_EQ(decoded.lease.status, "prepared");
  EXPECT_EQ(decoded.lease.lease_version, 1u);
  EXPECT_EQ(decoded.lease.prepared_expires_at, "2030-01-01T00:05:00Z");
  EXPECT_EQ(decoded.lease.last_heartbeat_at, "2030-01-01T00:00:15Z");
  // An absent member reads as an empty optional, not as an empty string.
  EXPECT_EQ(decoded.lease.stopped_at, std::nullopt);
  EXPECT_FALSE(decoded.lease.stop);
  EXPECT_EQ(decoded.proof.audience, "soniox-bootstrap");
  // The token arrives wrapped as a secret, so its text has to be asked for explicitly.
  EXPECT_EQ(decoded.proof.token.expose(), "bp-1");
}

TEST(UsageWireOperation, Records) {
  const std::string lease = lease_with();
  // As object members, "proofs" and "error" may be absent or null; by position they must be there,
  // so `[lease,true]` fails and `[lease,true,null,null]` passes. Incomplete proofs are not read as
  // absent but make the whole answer invalid. White space may surround the value, while anything
  // else after it is refused.
  expect_cases<OperationResponse>({
      {"with proofs", operation_with(lease, k_proofs), true},
      {"without proofs", operation_with(lease), true},
      {"proofs null", operation_with(lease, R"("proofs":null)"), true},
      {"proofs without tts", operation_with(lease, R"("proofs":{"soniox_temp_key":"k"})"), false},
      {"proofs without the temporary-key proof", operation_with(lease, R"("proofs":{"tts":"t"})"),
       false},
      {"proofs twice", operation_with(lease, k_proofs + "," + k_proofs), false},
      {"no replayed", R"({"lease":)" + lease + "," + k_proofs + "}", false},
      {"replayed as a string", R"({"lease":)" + lease + R"(,"replayed":"false"})", false},
      {"an error", operation_with(lease, R"("error":{"code":"usage_exhausted","message":"m"})"),
       true},
      {"error null", operation_with(lease, R"("error":null)"), true},
      {"an error without a message", operation_with(lease, R"("error":{"code":"c"})"), false},
      {"an error that is a string", operation_with(lease, R"("error":"usage_exhausted")"), false},
      {"by position, optional ones null", "[" + lease + ",true,null,null]", true},
      {"by position, without the optional ones", "[" + lease + ",true]", false},
      {"trailing white space", operation_with(lease) + " \t\r\n", true},
      {"leading white space", " \n" + operation_with(lease), true},
      {"a second value after the first", operation_with(lease) + " {}", false},
      {"trailing text", operation_with(lease) + "x", false},
  });
  // Proofs and an error may come in the same answer. The reader hands on both and leaves the
  // choice to the caller; the usage manager looks at the error code before it uses the proofs.
  const auto decoded =
      decode_usage_answer<OperationResponse>(
          operation_with(lease, k_proofs + R"(,"error":{"code":"c","message":"m"})"))
          .value();
  // ASSERT ends the test here if the optional is empty, before the next lines reach into it.
  ASSERT_TRUE(decoded.proofs);
  EXPECT_EQ(decoded.proofs->soniox_temp_key.expose(), "stk-1");
  EXPECT_EQ(decoded.proofs->tts.expose(), "tts-1");
  ASSERT_TRUE(decoded.error);
  EXPECT_EQ(decoded.error->code, "c");
  EXPECT_EQ(decoded.error->message, "m");
}

TEST(UsageWireSummary, Records) {
  // None of the three counts is optional. In `[[3600,0,1]]` the outer array is the answer with its
  // single member and the inner one is the summary; the count rule of the lease holds here too, so
  // `3600.0` is refused.
  expect_cases<UsageSummary>({
      {"three counts",
       R"({"summary":{"available_seconds":3600,"prepared_lease_count":0,"active_lease_count":1}})",
       true},
      {"by position", R"({"summary":[3600,0,1]})", true},
      {"all by position", R"([[3600,0,1]])", true},
      {"no active count", R"({"summary":{"available_seconds":3600,"prepared_lease_count":0}})",
       false},
      {"available seconds as 3600.0",
       R"({"summary":{"available_seconds":3600.0,"prepared_lease_count":0,"active_lease_count":1}})",
       false},
      {"summary null", R"({"summary":null})", false},
      {"no summary", R"({"available_seconds":3600})", false},
  });
  // The largest 64-bit value shows that the count is not read through a double, which would round
  // it up to 2^64. The unknown "extra" member must not disturb the result.
  const auto max = decode_usage_answer<UsageSummary>(
                       R"({"summary":{"available_seconds":18446744073709551615,)"
                       R"("prepared_lease_count":2,"active_lease_count":3},"extra":[]})")
                       .value();
  EXPECT_EQ(max.summary.available_seconds, std::numeric_limits<std::uint64_t>::max());
  // The two lease counts differ, so swapping them in the reader would show.
  EXPECT_EQ(max.summary.prepared_lease_count, 2u);
  EXPECT_EQ(max.summary.active_lease_count, 3u);
}

TEST(UsageWireRejection, Envelope) {
  struct row {
    const char* why;
    std::uint16_t status;
    std::string body;
    std::string code;
    std::string message;
  };
  // The code and message used where the body gives none. Each is replaced on its own, so a body
  // may supply one and get the default for the other.
  const std::string dc = "usage_unavailable";
  const std::string dm = "Usage service rejected request";
  // Once a nested "error" object is used, the outer members no longer count: with an outer message
  // and an inner code alone, the message is the default and not "outer". An empty string is a
  // given value and stays, whereas a number or null counts as missing. The redacted message loses
  // the word "Bearer" along with its value.
  const std::vector<row> rows = {
      {"nested", 401, R"({"error":{"code":"invalid_token","message":"Token is invalid"}})",
       "invalid_token", "Token is invalid"},
      {"flat", 409, R"({"code":"lease_closed","message":"Lease is closed"})", "lease_closed",
       "Lease is closed"},
      {"not JSON", 500, "<html>oops</html>", dc, dm},
      {"empty", 502, "", dc, dm},
      {"error is a string", 400, R"({"error":"bad"})", dc, dm},
      {"nested wins over flat", 400,
       R"({"code":"outer","message":"outer","error":{"code":"inner"}})", "inner", dm},
      {"empty strings are used", 400, R"({"error":{"code":"","message":""}})", "", ""},
      {"a number and null count as absent", 400, R"({"code":5,"message":null})", dc, dm},
      {"an array", 400, R"([{"code":"c","message":"m"}])", dc, dm},
      {"a 302 without a body", 302, "", dc, dm},
      {"trailing text makes it no JSON", 400, R"({"code":"c","message":"m"} x)", dc, dm},
      {"a message with a bearer value is redacted", 401,
       R"({"code":"c","message":"Authorization: Bearer abc"})", "c", "Authorization: [REDACTED]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    // Compared as a whole error, so the expected value carries the HTTP status next to the code
    // and the message.
    EXPECT_EQ(usage_rejection(r.status, r.body),
              device_auth::EdgeError::with_status(r.status, r.code, r.message));
  }
}

}  // namespace
}  // namespace quillora::usage
