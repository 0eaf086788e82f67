/*
 * Exercises the UTF-8 and UTF-16 helpers with well-formed, cut and forbidden sequences. The UTF-8
 * table ties several functions together: validation, repair and stepwise decoding must agree on
 * each input. The other tests cover trimming, character classes and conversion to UTF-16 and back,
 * where malformed input is refused rather than repaired.
 */
#include "backend/text/unicode.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::text {
namespace {

struct utf8_case {
  std::string input;
  bool valid;
  std::string repaired;
};

TEST(Utf8, ValidatesAndRepairsByMaximalSubpart) {
  // U+FFFD in UTF-8, expected once for each ill-formed subpart. F0 9F 98 is the start of a valid
  // sequence and counts as one; in F4 90 80 80 the second byte cannot follow F4, so each of the
  // four bytes counts alone.
  const std::string r = "\xEF\xBF\xBD";
  const utf8_case cases[] = {
      {"", true, ""},
      {"ascii", true, "ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF4\x90\x80\x80", false, r + r + r + r},      // beyond U+10FFFF
      {"\x80", false, r},
      {"a\xC3", false, "a" + r},
      {"\xE0\x80\x80", false, r + r + r},  // overlong
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"\xED\xA0\x80", false, r + r + r},  // surrogate
      {"\xF0\x9F\x98", false, r},          // cut short: one subpart
      {"\xF0\x9F\x98x", false, r + "x"},
      {"\xFE\xFF", false, r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
    EXPECT_EQ(to_valid_utf8(c.input), c.repaired) << testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));

    // Decoding character by character gives the same text as the repair.
    std::string decoded_text;
    // The loop moves on by `d.length` alone, so it ends only if malformed bytes also report a
    // length above zero.
    for (std::size_t pos = 0; pos < c.input.size();) {
      const auto d = decode_at(c.input, pos);
      append_utf8(decoded_text, d.code_point);
      pos += d.length;
    }
    EXPECT_EQ(decoded_text, c.repaired) << testing::PrintToString(c.input);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  // The views point into string literals, which outlive the table.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085x y\u3000", "x y"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"a\u3000b", "a\u3000b"},
      {"\xe3\x80", "\xe3\x80"},  // a cut sequence stays
      {"\xff x", "\xff x"},
      {"x \x80", "x \x80"},  // a stray continuation byte at the end stays
      {"é ", "é"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_white_space(in), out) << testing::PrintToString(std::string(in));
  }
}

TEST(Utf8, ClassifiesWhiteSpaceAndControls) {
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u180E'));  // Mongolian vowel separator: no longer White_Space
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_TRUE(is_control(U'\u0000'));
  EXPECT_TRUE(is_control(U'\u007F'));
  EXPECT_TRUE(is_control(U'\u009F'));
  // U+00A0 is the first code point after the C1 controls, which end at U+009F.
  EXPECT_FALSE(is_control(U'\u00A0'));
}

TEST(Utf16, RoundTripsAndRefusesMalformedInput) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const auto wide = to_utf16(text);
  ASSERT_TRUE(wide.has_value());
  // U+1F600 lies beyond the 16-bit range: less 0x10000 it is 0xF600, whose upper ten bits give
  // D83D and lower ten DE00.
  EXPECT_EQ(*wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(from_utf16(*wide), text);

  // In turn: a cut sequence, a surrogate written in UTF-8, a high surrogate with no partner, and a
  // low surrogate with no high one before it.
  EXPECT_FALSE(to_utf16("\xC3").has_value());
  EXPECT_FALSE(to_utf16("\xED\xA0\x80").has_value());
  EXPECT_FALSE(from_utf16(std::u16string{0xD83D}).has_value());
  EXPECT_FALSE(from_utf16(std::u16string{0xDE00, u'a'}).has_value());
}

}  // namespace
}  // namespace quillora::text
