#include "backend/text/rfc3339.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillora::text {
namespace {

using namespace std::chrono;

utc_time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
  return utc_time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s)) +
         microseconds(us);
}

TEST(Rfc3339, AcceptedFormsConvertToUtc) {
  const struct {
    const char* text{};
    utc_time expected;
  } cases[] = {
      {"2025-02-22T22:47:37Z", at(2025, 2, 22, 22, 47, 37)},
      {"2025-02-22T22:47:37.150Z", at(2025, 2, 22, 22, 47, 37, 150000)},
      {"2025-02-23T07:47:37.150+09:00", at(2025, 2, 22, 22, 47, 37, 150000)},
      {"2025-02-22T17:17:37.150-05:30", at(2025, 2, 22, 22, 47, 37, 150000)},
      {"2025-02-22t22:47:37z", at(2025, 2, 22, 22, 47, 37)},
      {"2025-02-22T22:47:37+00:00", at(2025, 2, 22, 22, 47, 37)},
      {"2025-02-22T22:47:37-00:00", at(2025, 2, 22, 22, 47, 37)},
      {"2025-02-22T22:47:37.1234567891Z", at(2025, 2, 22, 22, 47, 37, 123456)},
      {"2025-02-22T22:47:37.5Z", at(2025, 2, 22, 22, 47, 37, 500000)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"2025-01-01T00:30:00+01:00", at(2024, 12, 31, 23, 30, 0)},
      {"0000-01-01T00:00:00Z", at(0, 1, 1, 0, 0, 0)},
      {"9999-12-31T23:59:59.999999-23:59", at(10000, 1, 1, 23, 58, 59, 999999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339_utc(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(Rfc3339, RefusedTexts) {
  const char* cases[] = {
      "2025-02-22T22:47:37",        // no offset
      "2025-02-22T22:47:37.150",    // no offset, with fraction
      "2025-02-22 22:47:37Z",       // space instead of T
      "2025-02-22T22:47Z",          // no seconds
      "2025-02-22T22:47:37.Z",      // empty fraction
      "2025-02-22T22:47:37+0900",   // offset without colon
      "2025-02-22T22:47:37+09",     // offset without minutes
      "2025-02-22T22:47:37+24:00",  // offset hour out of range
      "2025-02-22T22:47:37+09:60",  // offset minute out of range
      "2025-02-22T24:00:00Z",       // hour 24
      "2025-02-22T23:60:00Z",       // minute 60
      "2025-02-22T23:59:61Z",       // second 61
      "2025-02-30T00:00:00Z",       // no such day
      "2023-02-29T00:00:00Z",       // not a leap year
      "1900-02-29T00:00:00Z",       // century, not a leap year
      "2025-13-01T00:00:00Z",       // month 13
      "2025-00-01T00:00:00Z",       // month 0
      "2025-01-00T00:00:00Z",       // day 0
      "25-02-22T22:47:37Z",         // short year
      "+2025-02-22T22:47:37Z",      // signed year
      "2025-2-22T22:47:37Z",        // short month
      " 2025-02-22T22:47:37Z",      // leading space
      "2025-02-22T22:47:37Z ",      // trailing space
      "2025-02-22T22:47:37ZZ",      // trailing text
      "2025-02-22",                 // date only
      "",
      "2025-02-22T22:47:37\xEF\xBC\xBA",  // full-width Z
      "２０２５-02-22T22:47:37Z",         // full-width digits
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339_utc(text).has_value());
  }
}

TEST(Rfc3339, TheSpaceSeparatorIsTakenOnlyWhenAsked) {
  const rfc3339_options spaced{.space_separator = true};
  EXPECT_EQ(parse_rfc3339_utc("2025-02-22 22:47:37Z", spaced), at(2025, 2, 22, 22, 47, 37));
  EXPECT_EQ(parse_rfc3339_utc("2025-02-23 07:47:37.5+09:00", spaced),
            at(2025, 2, 22, 22, 47, 37, 500000));
  // The option widens the separator only: "T" still serves, and nothing else does.
  EXPECT_EQ(parse_rfc3339_utc("2025-02-22T22:47:37Z", spaced), at(2025, 2, 22, 22, 47, 37));
  for (const char* text : {"2025-02-22  22:47:37Z", "2025-02-22\t22:47:37Z", "2025-02-2222:47:37Z",
                           " 2025-02-22 22:47:37Z", "2025-02-22 22:47:37Z ", "2025-02-22 "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339_utc(text, spaced).has_value());
  }
  EXPECT_FALSE(parse_rfc3339_utc("2025-02-22 22:47:37Z").has_value());
}

}  // namespace
}  // namespace quillora::text
