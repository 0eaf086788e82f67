/*
 * Pins down the stored text form of a device credential: which texts the reader accepts, the exact
 * message it gives for each refused one, and the bytes the writer produces. Accepted and refused
 * texts sit in two tables, each run through one loop, while the writer is checked on single
 * records, one of which is read back and compared as a whole. A recognisable credential value is
 * planted in many refused texts, so that an error message quoting its input can be caught. No test
 * depends on the result of another.
 */
#include "backend/device_auth/credential_record.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/secret_list.hpp"

namespace quillora::device_auth {
namespace {

using credentials::secret_string;

// Every value of a stored text may be the refresh credential; this stands in for it wherever a
// case puts a value that breaks a rule.
constexpr std::string_view k_secret = "rc-9Xq2VmWz7Lk4";

class CredentialText : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the value is noted before each one,
  // whichever tests a filter selects.
  void SetUp() override { quillora::testing::note_secret(k_secret); }
};

// ---- reading rules -----------------------------------------------------------------------------

struct accepted_case {
  std::string label;
  std::string text;
  // The same width as the rule's range, 0 to 255, so each accepted version fits without narrowing.
  std::uint8_t version;
  std::string device_id;
  // Held as plain text, and wrapped in a secret only for the comparison.
  std::string refresh_credential;
  CredentialState state;
};

TEST_F(CredentialText, TextsWithinTheRulesAreRead) {
  const accepted_case cases[] = {
      {"as written",
       R"({"version":1,"device_id":"dev-1","refresh_credential":"rc","state":"active"})", 1,
       "dev-1", "rc", CredentialState::active},
      {"tombstone",
       R"({"version":1,"device_id":"dev-1","refresh_credential":"","state":"tombstone"})", 1,
       "dev-1", "", CredentialState::tombstone},
      {"no state is active", R"({"version":1,"device_id":"d","refresh_credential":"rc"})", 1, "d",
       "rc", CredentialState::active},
      {"members in another order",
       R"({"state":"tombstone","refresh_credential":"","device_id":"d","version":1})", 1, "d", "",
       CredentialState::tombstone},
      {"other members skipped whatever they hold",
       R"({"x":{"a":[1,{"b":null}]},"version":1,"State":5,"device_id":"d","y":[],)"
       R"("refresh_credential":"rc","z":"1.0e7"})",
       1, "d", "rc", CredentialState::active},
      {"white space around and inside",
       " \t\r\n{ \"version\" : 1 ,\n\"device_id\":\"d\",\"refresh_credential\":\"rc\" }\n", 1, "d",
       "rc", CredentialState::active},
      {"escapes decoded",
       R"({"version":1,"device_id":"\u0064","refresh_credential":"a\"b\\c\u00e9\n\ud83d\ude00"})",
       1, "d", "a\"b\\c\xc3\xa9\n\xf0\x9f\x98\x80", CredentialState::active},
      {"empty strings", R"({"version":1,"device_id":"","refresh_credential":""})", 1, "", "",
       CredentialState::active},
      {"another version passes the reader",
       R"({"version":2,"device_id":"d","refresh_credential":"rc"})", 2, "d", "rc",
       CredentialState::active},
      {"version 0", R"({"version":0,"device_id":"d","refresh_credential":"rc"})", 0, "d", "rc",
       CredentialState::active},
      {"version 255", R"({"version":255,"device_id":"d","refresh_credential":"rc"})", 255, "d",
       "rc", CredentialState::active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_credential_record(c.text);
    // Ends the whole test at the first text that is refused, since the lines below need a record;
    // the cases after it are then not run.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->version, c.version);
    EXPECT_EQ(read->device_id, c.device_id);
    // Compared inside EXPECT_TRUE because a failure then prints only the expression, while
    // EXPECT_EQ would try to print both operands.
    EXPECT_TRUE(read->refresh_credential == secret_string(c.refresh_credential));
    EXPECT_EQ(read->state, c.state);
  }
}

struct refused_case {
  std::string label;
  std::string text;
  std::string message;
};

// {"version":1,"device_id":"d","refresh_credential":<secret>} with `member` put in front.
std::string with(std::string_view member) {
  // `member` must bring its own trailing comma, or be empty, as it is pasted straight before
  // "version". A member named here that the record also has appears twice, the given one first.
  return "{" + std::string(member) + R"("version":1,"device_id":"d","refresh_credential":")" +
         std::string(k_secret) + "\"}";
}

TEST_F(CredentialText, TextsThatBreakARuleAreRefusedWithoutQuotingThem) {
  const std::string secret(k_secret);
  // Valid by itself, so the cases that append to it fail only because of what follows. Its first
  // 40 characters end inside the third member's name, after "refresh_cr", so the cut text holds no
  // part of the secret.
  const std::string record =
      R"({"version":1,"device_id":"d","refresh_credential":")" + secret + R"("})";
  const std::string not_object = "invalid stored credential, expected a JSON object";
  // One message covers a wrong type, a wrong spelling and a wrong size. 256 and
  // 18446744073709551616 (2 to the 64th) would both wrap to 0 in a narrower integer, which is an
  // accepted version, so the range has to be tested before the value is narrowed.
  const std::string version_rule = "invalid value for `version`, expected an integer from 0 to 255";
  const std::string state_rule = "invalid value for `state`, expected \"active\" or \"tombstone\"";
  // The bad versions built by `with` are followed by a second, good "version", yet the value rule
  // is expected and not the duplicate one: a value is judged as it is reached, before later
  // members.
  const refused_case cases[] = {
      // Not an object. The array is what a positional reader would have taken.
      {"array in field order", "[1,\"d\",\"" + secret + "\",\"active\"]", not_object},
      {"string", "\"" + secret + "\"", not_object},
      {"number", "1", not_object},
      {"true", "true", not_object},
      {"false", "false", not_object},
      {"null", "null", not_object},
      // Not one JSON value.
      {"empty", "", "incomplete JSON"},
      {"blank", " \n", "incomplete JSON"},
      {"a second value after it", record + " {}", "extra data"},
      {"another character after it", record + "x", "extra data"},
      {"cut short", record.substr(0, 40), "incomplete JSON"},
      {"bad bytes inside a string",
       R"({"version":1,"device_id":"d","refresh_credential":")" + secret + "\xff\"}",
       "invalid UTF-8"},
      // Members.
      {"device_id twice", with(R"("device_id":"e",)"), "duplicate field `device_id`"},
      {"state twice", with(R"("state":"active","state":"active",)"), "duplicate field `state`"},
      {"version twice", with(R"("version":1,)"), "duplicate field `version`"},
      {"no refresh_credential", R"({"version":1,"device_id":"d"})",
       "missing field `refresh_credential`"},
      {"no device_id", R"({"version":1,"refresh_credential":")" + secret + "\"}",
       "missing field `device_id`"},
      {"no version", R"({"device_id":"d","refresh_credential":")" + secret + "\"}",
       "missing field `version`"},
      {"names are case-sensitive",
       R"({"Version":1,"device_id":"d","refresh_credential":")" + secret + "\"}",
       "missing field `version`"},
      // Values.
      {"version 1.0", with(R"("version":1.0,)"), version_rule},
      {"version 1e0", with(R"("version":1e0,)"), version_rule},
      {"version -1", with(R"("version":-1,)"), version_rule},
      {"version -0", with(R"("version":-0,)"), version_rule},
      {"version 256", with(R"("version":256,)"), version_rule},
      {"version beyond 64 bits", with(R"("version":18446744073709551616,)"), version_rule},
      {"version as a string",
       R"({"version":")" + secret + R"(","device_id":"d","refresh_credential":""})", version_rule},
      {"version null", with(R"("version":null,)"), version_rule},
      {"device_id null", R"({"version":1,"device_id":null,"refresh_credential":""})",
       "invalid value for `device_id`, expected a string"},
      {"device_id a number", R"({"version":1,"device_id":7,"refresh_credential":""})",
       "invalid value for `device_id`, expected a string"},
      {"refresh_credential an object",
       R"({"version":1,"device_id":"d","refresh_credential":{"v":")" + secret + "\"}}",
       "invalid value for `refresh_credential`, expected a string"},
      {"refresh_credential an array",
       R"({"version":1,"device_id":"d","refresh_credential":[")" + secret + "\"]}",
       "invalid value for `refresh_credential`, expected a string"},
      {"state inactive", with(R"("state":"inactive",)"), state_rule},
      {"state Active", with(R"("state":"Active",)"), state_rule},
      {"state with the secret", with("\"state\":\"" + secret + "\","), state_rule},
      {"state null", with(R"("state":null,)"), state_rule},
      {"state true", with(R"("state":true,)"), state_rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_credential_record(c.text);
    ASSERT_TRUE(read.has_error());
    EXPECT_EQ(read.error().message, c.message);
    // The exact match above implies this as long as the expected message is clean; the separate
    // test still fails if a table entry is ever changed to quote the secret.
    EXPECT_EQ(read.error().message.find(secret), std::string::npos);
  }
}

// ---- text form ---------------------------------------------------------------------------------

TEST_F(CredentialText, ARecordIsWrittenCompactInItsFixedOrder) {
  // A tombstone keeps the device id and has an empty credential, which is written as an empty
  // string rather than left out, because the reader requires the member.
  CredentialRecord tombstone{1, "dev-1", secret_string(""), CredentialState::tombstone};
  EXPECT_EQ(write_credential_record(tombstone).value().expose(),
            R"({"version":1,"device_id":"dev-1","refresh_credential":"","state":"tombstone"})");

  // Only the quotation mark, the reverse solidus and the controls are escaped.
  const std::string credential = "q\"b\\s/\xc3\xa9\xe2\x82\xac\x01\n\t" + std::string(k_secret);
  CredentialRecord active{1, "d\xc3\xbc", secret_string(credential), CredentialState::active};
  auto text = write_credential_record(active);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->expose(),
            "{\"version\":1,\"device_id\":\"d\xc3\xbc\",\"refresh_credential\":"
            "\"q\\\"b\\\\s/\xc3\xa9\xe2\x82\xac\\u0001\\n\\t" +
                std::string(k_secret) + "\",\"state\":\"active\"}");
  // Reading the text back shows that both sides agree on the escapes; a mismatch would alter a
  // stored credential without any error.
  auto back = read_credential_record(text->expose());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, active);
}

TEST_F(CredentialText, ATextThatIsNotUtf8IsNotWrittenRatherThanMended) {
  // 0xc3 opens a two-byte sequence that the end of the text cuts off. Putting a replacement
  // character there would store a credential different from the one held in memory.
  CredentialRecord bad_credential{1, "d", secret_string(std::string(k_secret) + "\xc3"),
                                  CredentialState::active};
  auto refused = write_credential_record(bad_credential);
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().message, "`refresh_credential` is not valid UTF-8");

  // 0xff occurs nowhere in UTF-8. The credential is empty and so valid, which leaves the device id
  // as the only cause of the refusal.
  CredentialRecord bad_device{1, "d\xff", secret_string(""), CredentialState::tombstone};
  ASSERT_TRUE(write_credential_record(bad_device).has_error());
  EXPECT_EQ(write_credential_record(bad_device).error().message, "`device_id` is not valid UTF-8");
}

}  // namespace
}  // namespace quillora::device_auth
