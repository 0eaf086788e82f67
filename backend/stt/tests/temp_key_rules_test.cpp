/*
 * Feeds answer bodies to temp_key_from_body as raw text at a fixed time and checks that a key
 * comes back or which of three errors does. One table covers the shape of the answer, the key's
 * bytes and the expiry, and a helper turns the expected outcome into the full error value to
 * compare with. The remaining tests look at the values an accepted answer carries, and at
 * validate_temp_key alone with the time moved around the expiry. The time is an argument
 * throughout, so no test waits or reads a clock.
 */
#include "backend/stt/temp_key.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quillora::stt {
namespace {

using namespace std::chrono;

// 2026-01-01T00:00:00Z, the "current time" of every case.
const system_clock::time_point k_now = sys_days(year(2026) / 1 / 1);
// Five minutes after k_now, so a body with the default expiry passes the expiry rule and a case
// about the key can fail for its key alone.
constexpr const char* k_later = "2026-01-01T00:05:00Z";

// The arguments are pasted in without JSON escaping. A case can therefore send raw bytes ("\x7F")
// or a JSON escape (the C++ literal "\\t" arrives as backslash and t, which the parser turns into
// a tab). An unescaped quote or backslash in an argument changes the JSON itself.
std::string body(const std::string& key, const std::string& expiry = k_later) {
  return R"({"api_key":")" + key + R"(","expires_at":")" + expiry + R"("})";
}

// The first two refusals share the code "temp_key_invalid_response" and differ in message and
// flag, so expect_outcome compares whole errors; the code alone would not tell them apart.
enum class outcome { ok, response_invalid, expiry_invalid, key_invalid };

struct body_case {
  const char* name;
  std::string body;
  outcome expected;
};

// A failed ASSERT here returns from this helper and not from the calling test, so the table loop
// goes on to its next case. The helper has to return void for ASSERT to compile.
void expect_outcome(const boost::system::result<TempKey, error::AppError>& got, outcome expected) {
  if (expected == outcome::ok) {
    ASSERT_TRUE(got) << got.error().message;
    return;
  }
  ASSERT_FALSE(got);
  const auto& e = got.error();
  switch (expected) {
    case outcome::response_invalid:
      EXPECT_EQ(e, error::AppError::create("temp_key_invalid_response", "stt",
                                           "Temporary key response is invalid", true,
                                           "Start a new STT session"));
      break;
    case outcome::expiry_invalid:
      EXPECT_EQ(e, error::AppError::create("temp_key_invalid_response", "stt",
                                           "Temporary key expiry is invalid", false));
      break;
    case outcome::key_invalid:
      EXPECT_EQ(e, error::AppError::create("invalid_response", "lease",
                                           "The server returned an invalid response.", false,
                                           "Sign in and start a new STT session"));
      break;
    // Handled by the early return above; the label keeps the switch complete over the enum.
    case outcome::ok:
      break;
  }
}

TEST(TempKeyFromBody, ShapeKeyAndExpiryRules) {
  const std::string k256(256, 'k');
  // "\xC3\xA9" is one character in two bytes, so 128 of them make 256 bytes. One more "k" gives
  // 129 characters but 257 bytes and is refused, which shows that the limit counts bytes and not
  // characters.
  std::string e_acute_256;
  for (int i = 0; i < 128; ++i)
    e_acute_256 += "\xC3\xA9";
  // Blank and badly edged keys get different errors: "   " counts as missing (response_invalid),
  // while " temp:abc" is a key with a forbidden edge (key_invalid). The same split holds for the
  // expiry, with "  " against " 2026-01-01T00:05:00Z". Literals such as "\x7F" "b" are split
  // because b is a hex digit and would otherwise join the escape.
  const body_case cases[] = {
      {"object", body("temp:abc"), outcome::ok},
      {"array form", R"(["temp:abc","2026-01-01T00:05:00Z"])", outcome::ok},
      {"additional key",
       R"({"request_id":7,"api_key":"temp:abc","expires_at":"2026-01-01T00:05:00Z"})", outcome::ok},
      {"white space around the JSON", " \n" + body("temp:abc") + "\n", outcome::ok},
      {"api_key twice", R"({"api_key":"a","api_key":"b","expires_at":"2026-01-01T00:05:00Z"})",
       outcome::response_invalid},
      {"expires_at twice",
       R"({"api_key":"a","expires_at":"2026-01-01T00:05:00Z","expires_at":"2026-01-01T00:05:00Z"})",
       outcome::response_invalid},
      {"missing expires_at", R"({"api_key":"temp:abc"})", outcome::response_invalid},
      {"missing api_key", R"({"expires_at":"2026-01-01T00:05:00Z"})", outcome::response_invalid},
      {"short array", R"(["temp:abc"])", outcome::response_invalid},
      {"long array", R"(["temp:abc","2026-01-01T00:05:00Z","x"])", outcome::response_invalid},
      {"number key", R"({"api_key":5,"expires_at":"2026-01-01T00:05:00Z"})",
       outcome::response_invalid},
      {"null key", R"({"api_key":null,"expires_at":"2026-01-01T00:05:00Z"})",
       outcome::response_invalid},
      {"not JSON", "temp:abc", outcome::response_invalid},
      {"empty body", "", outcome::response_invalid},
      {"bare string", R"("temp:abc")", outcome::response_invalid},
      {"empty key", body(""), outcome::response_invalid},
      {"key of spaces", body("   "), outcome::response_invalid},
      {"key of ideographic space", body("\xE3\x80\x80"), outcome::response_invalid},
      {"key of escaped tab", body("\\t"), outcome::response_invalid},
      {"expiry of spaces", body("temp:abc", "  "), outcome::response_invalid},
      {"empty expiry", body("temp:abc", ""), outcome::response_invalid},
      {"leading space key", body(" temp:abc"), outcome::key_invalid},
      {"trailing no-break space key", body("temp:abc\xC2\xA0"), outcome::key_invalid},
      {"trailing newline key", body("temp:abc\\n"), outcome::key_invalid},
      {"expiry without offset", body("temp:abc", "2026-01-01T00:05:00"), outcome::expiry_invalid},
      {"expiry with leading space", body("temp:abc", " 2026-01-01T00:05:00Z"),
       outcome::expiry_invalid},
      {"expiry not a date", body("temp:abc", "tomorrow"), outcome::expiry_invalid},
      {"key of 256 bytes", body(k256), outcome::ok},
      {"key of 257 bytes", body(k256 + "k"), outcome::key_invalid},
      {"key of 256 bytes in two-byte characters", body(e_acute_256), outcome::ok},
      {"key of 257 bytes in two-byte characters", body(e_acute_256 + "k"), outcome::key_invalid},
      {"key with a tab inside", body("temp:a\\tb"), outcome::key_invalid},
      {"key with 0x01", body("temp:a\\u0001b"), outcome::key_invalid},
      {"key with 0x1F", body("temp:a\\u001Fb"), outcome::key_invalid},
      {"key with NUL", body("temp:a\\u0000b"), outcome::key_invalid},
      {"key with 0x7F",
       body("temp:a\x7F"
            "b"),
       outcome::key_invalid},
      {"key outside ASCII", body("temp:\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"), outcome::ok},
      {"key with an inner NEL",
       body("temp:a\xC2\x85"
            "b"),
       outcome::ok},
      {"expiry in the past", body("temp:abc", "2025-12-31T23:59:59Z"), outcome::key_invalid},
      {"expiry equal to now", body("temp:abc", "2026-01-01T00:00:00Z"), outcome::key_invalid},
      {"expiry equal to now, other offset", body("temp:abc", "2026-01-01T09:00:00+09:00"),
       outcome::key_invalid},
      {"expiry one microsecond ahead", body("temp:abc", "2026-01-01T00:00:00.000001Z"),
       outcome::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(temp_key_from_body(c.body, k_now), c.expected);
  }
}

TEST(TempKeyFromBody, KeepsKeyExactlyAndExpiryInUtc) {
  // Both answers name the same instant: 09:05:00.250 at +09:00 is 00:05:00.250 in UTC. Comparing
  // them shows that the offset is applied and that the milliseconds survive.
  const auto zulu = temp_key_from_body(body("temp:abc", "2026-01-01T00:05:00.250Z"), k_now);
  const auto tokyo = temp_key_from_body(R"(["temp:abc","2026-01-01T09:05:00.250+09:00"])", k_now);
  ASSERT_TRUE(zulu);
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(zulu->api_key.expose(), "temp:abc");
  EXPECT_EQ(zulu->expires_at, tokyo->expires_at);
  EXPECT_EQ(zulu->expires_at,
            text::utc_time(sys_days(year(2026) / 1 / 1) + minutes(5) + milliseconds(250)));

  const auto unicode = temp_key_from_body(body("temp:\xD0\xBA\\u00e9"), k_now);
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->api_key.expose(), "temp:\xD0\xBA\xC3\xA9");
}

TEST(ValidateTempKey, UsesTheGivenTime) {
  const text::utc_time expiry(sys_days(year(2026) / 1 / 1));
  // The expiry equals k_now, so these three calls stand just before it, on it and an hour past it.
  // A key is good strictly before its expiry; at the exact instant it is already refused.
  EXPECT_TRUE(validate_temp_key("temp:abc", expiry, k_now - nanoseconds(1)));
  EXPECT_FALSE(validate_temp_key("temp:abc", expiry, k_now));
  EXPECT_FALSE(validate_temp_key("temp:abc", expiry, k_now + hours(1)));
}

}  // namespace
}  // namespace quillora::stt
