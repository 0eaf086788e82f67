// Scalars, syntax, depth and positions of the strict reader.
#include "backend/json/reader.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace quillora::json {
namespace {

// Empty `error` means the read must succeed.
struct scalar_case {
  std::string text;
  std::string error;
};

// Compares the message without its position. A success is checked only as such; what was read is
// compared in the tests themselves.
template <class T>
void expect_cases(const std::vector<scalar_case>& cases) {
  for (const auto& c : cases) {
    const auto got = read<T>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << " -> " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
      // These tables hold well-formed JSON of the wrong type or range. Broken JSON has another
      // kind and would fail here, so it belongs in the syntax table.
      EXPECT_EQ(got.error().kind, read_error_kind::data) << c.text;
    }
  }
}

// Whether a number is an integer depends on how it is written, not on its value: 5.0, 1e3 and -0
// are floating point and give "invalid type". An integer that doesn't fit the target gives
// "invalid value".
TEST(JsonReader, IntegersRefuseEverythingButIntegerText) {
  expect_cases<std::uint32_t>({
      {"5", ""},
      {"0", ""},
      {" 4294967295 ", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-0", "invalid type: floating point `-0.0`, expected u32"},
      {"5.0", "invalid type: floating point `5.0`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"1E0", "invalid type: floating point `1.0`, expected u32"},
      {"0.5", "invalid type: floating point `0.5`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[5]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  });
  // The first case is 2^64 - 1, the largest that fits. One more is quoted digit by digit, but with
  // ".0" added it is a double, printed with the shortest digits that identify it:
  // 18446744073709552000.0.
  expect_cases<std::uint64_t>({
      {"18446744073709551615", ""},
      // An integer beyond every 64-bit type is an integer out of range, as written.
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {"-18446744073709551617", "invalid value: integer `-18446744073709551617`, expected u64"},
      {"18446744073709551616.0",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"1.8446744073709552e19",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
  });
  // Both ends of the signed range: the smallest value is accepted, and one step beyond either end
  // is refused.
  expect_cases<std::int64_t>({
      {"-9223372036854775808", ""},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64"},
      {"-0", "invalid type: floating point `-0.0`, expected i64"},
  });
  // A narrower target words a number beyond 64 bits in the same way as the 64-bit targets do.
  expect_cases<std::uint32_t>({
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u32"},
      {"123456789012345678901234567890",
       "invalid value: integer `123456789012345678901234567890`, expected u32"},
  });
  // The target takes no numbers at all, so the same number is now a wrong type and not a wrong
  // value, still with all its digits.
  expect_cases<std::string>({
      {"18446744073709551616", "invalid type: integer `18446744073709551616`, expected a string"},
  });
  expect_cases<std::uint16_t>({
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
  });
  expect_cases<std::int32_t>({
      {"-2147483648", ""},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
  });

  EXPECT_EQ(read<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ULL);
  EXPECT_EQ(read<std::int64_t>("-42").value(), -42);
}

TEST(JsonReader, DoublesAcceptAnyNumber) {
  EXPECT_EQ(read<double>("5").value(), 5.0);
  EXPECT_EQ(read<double>("1e3").value(), 1000.0);
  // No double has this value. The text and the literal both round to 2^64, so they compare equal.
  EXPECT_EQ(read<double>("18446744073709551615").value(), 18446744073709551615.0);
  const double negative_zero = read<double>("-0").value();
  EXPECT_EQ(negative_zero, 0.0);
  // The sign has to be checked separately because -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(negative_zero));
  // Correctly rounded, also where boost's own conversion is a unit off or overflows.
  EXPECT_EQ(read<double>("1.0511873265251195e-153").value(), 1.0511873265251195e-153);
  // Slightly above the largest double but nearer to it than to the next step, so it rounds down
  // and is no overflow.
  EXPECT_EQ(read<double>("1.7976931348623158e308").value(), 1.7976931348623157e308);
  // Too small is not an error: the value becomes zero, whereas 1e400 is refused as out of range.
  EXPECT_EQ(read<double>("1e-400").value(), 0.0);
  EXPECT_EQ(read<double>("4.9406564584124654e-324").value(), 5e-324);
  // JSON text has no way to write infinity, so this can only arrive through a value built in
  // memory.
  const auto infinite = read_value<double>(boost::json::value(HUGE_VAL));
  ASSERT_FALSE(infinite.has_value());
  EXPECT_EQ(infinite.error().message, "number out of range");
  expect_cases<double>({
      {"0.1", ""},
      {"\"x\"", "invalid type: string \"x\", expected f64"},
      {"null", "invalid type: null, expected f64"},
  });
}

TEST(JsonReader, StringsAreExactlyDecoded) {
  EXPECT_EQ(read<std::string>(R"("a\u00e9\n\"\\\/")").value(), "a\xC3\xA9\n\"\\/");
  // The length is given because a string made from the bare literal would end at the zero
  // character.
  EXPECT_EQ(read<std::string>(R"("\u0000x")").value(), std::string("\0x", 2));
  // The two escapes are halves of one character, U+1F600, and have to come out as a single
  // four-byte sequence, not as two three-byte ones.
  EXPECT_EQ(read<std::string>(R"("\ud83d\ude00")").value(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(read<std::string>("\"\xEC\x95\x88\"").value(), "\xEC\x95\x88");

  // Long strings full of escapes reach the reader in several parts.
  std::string long_text = "\"";
  std::string expected;
  // Each round adds 8 characters of text that decode to 3 bytes, so 160000 characters between the
  // quotes must become 60000 bytes without losing any where two parts meet.
  for (int i = 0; i < 20000; ++i) {
    long_text += "\\n\\u00e9";
    expected += "\n\xC3\xA9";
  }
  long_text += "\"";
  EXPECT_EQ(read<std::string>(long_text).value(), expected);

  expect_cases<std::string>({
      {"5", "invalid type: integer `5`, expected a string"},
      {"-2.5", "invalid type: floating point `-2.5`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"false", "invalid type: boolean `false`, expected a string"},
  });
  // A string quoted in a message is escaped again, so the quote and the line break show as \" and
  // \n and the message stays on one line.
  expect_cases<bool>({
      {"true", ""},
      {"\"quote\\\" and \\n\"", "invalid type: string \"quote\\\" and \\n\", expected a boolean"},
      {"1", "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(JsonReader, OptionalsAndSequences) {
  EXPECT_EQ(read<std::optional<std::string>>("null").value(), std::nullopt);
  EXPECT_EQ(read<std::optional<std::string>>("\"x\"").value(), "x");
  // The outer parentheses keep the commas of the braced list from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ((read<std::vector<std::uint32_t>>("[1,2,3]").value()),
            (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ((read<std::vector<std::optional<bool>>>("[true,null]").value()),
            (std::vector<std::optional<bool>>{true, std::nullopt}));
  // An optional adds nothing to the wording: the message names what the inner type expects.
  expect_cases<std::optional<std::string>>({{"5", "invalid type: integer `5`, expected a string"}});
  expect_cases<std::vector<std::string>>({
      {"[]", ""},
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[\"a\", 2]", "invalid type: integer `2`, expected a string"},
  });
}

TEST(JsonReader, AnyValueIsKept) {
  // Holds each kind of value, nested containers, and an integer that only fits an unsigned 64-bit
  // type, so a loss of type or precision would break the equality.
  const char* text = R"({"a":[1,-2,2.5,"x",null,true],"b":{"c":{}},"d":18446744073709551615})";
  EXPECT_EQ(read<boost::json::value>(text).value(), boost::json::parse(text));
  // A repeated key inside a kept value keeps its last value, as a parse into a value would.
  EXPECT_EQ(read<boost::json::value>(R"({"k":1,"k":2})").value(), boost::json::parse(R"({"k":2})"));
}

struct syntax_case {
  std::string text;
  std::string message;
};

// The target is a sequence of strings, so the texts with a bare 5 are wrong in shape as well. A
// number out of range counts as a syntax error and so also wins over an earlier shape error: [5,
// 1e400] reports the second element.
TEST(JsonReader, SyntaxErrorsWinOverShapeErrors) {
  const syntax_case cases[] = {
      {"", "incomplete JSON"},
      {"   ", "incomplete JSON"},
      {"[\"a\"", "incomplete JSON"},
      {"[\"a\",]", "syntax error"},  // no trailing commas
      {"[\"a\"] x", "extra data"},
      {"[\"a\"] [\"b\"]", "extra data"},
      {"[\"a\" /* c */]", "syntax error"},  // no comments
      // Bytes that are no UTF-8, and a half of a surrogate pair, are named as such.
      {"[\"\xFF\"]", "invalid UTF-8"},
      {"[\"a\xC3\"]", "invalid UTF-8"},         // cut short
      {"[\"\xED\xA0\x80\"]", "invalid UTF-8"},  // an encoded surrogate
      {"[\xC3\x28]", "invalid UTF-8"},          // outside a string, too
      {"[\xC3\xA9]", "syntax error"},           // UTF-8, but no JSON
      {"[\"\\ud800\"]", "lone surrogate in a \\u escape"},
      {"[\"\\udc00\"]", "lone surrogate in a \\u escape"},
      {"[\"\\ud800\\u0041\"]", "lone surrogate in a \\u escape"},
      {"[\"\\uD800x\"]", "lone surrogate in a \\u escape"},
      {"[\"\\ud83d\\ude00\", \"\\u\"]", "expected hex digit"},
      {"[\"a\x01\"]", "syntax error"},  // raw control character
      {"[01]", "syntax error"},
      {"[1e400]", "number out of range"},  // beyond double: not silently infinity
      {"[\"a\", -1e999]", "number out of range"},
      // The shape is already wrong at the 5, but the text is not JSON: that is reported.
      {"[\"a\", 5", "incomplete JSON"},
      {"[5, }", "syntax error"},
      {"[5, 1e400]", "number out of range"},
  };
  for (const auto& c : cases) {
    const auto got = read<std::vector<std::string>>(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind, read_error_kind::syntax) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
  // Trailing white space is fine.
  EXPECT_TRUE(read<std::vector<std::string>>("[\"a\"] \n\t\r ").has_value());
}

TEST(JsonReader, ReportsPositionSeparately) {
  // The 5 is at column 6, counted from 0. The reported column 7 is that of the bracket after it,
  // where the number is known to have ended.
  const auto single = read<std::vector<std::string>>(R"(["a", 5])");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(single.error().with_position(),
            "invalid type: integer `5`, expected a string at line 1 column 7");

  const auto multi = read<std::vector<std::string>>("[\n  \"a\",\n  true\n]");
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(multi.error().line, 3u);
  // Accepts a range, since the literal occupies columns 2 to 5 and the error may be placed
  // anywhere from its start to just behind it.
  EXPECT_GE(multi.error().column, 2u);  // at or after the start of `true`
  EXPECT_LE(multi.error().column, 6u);

  const auto syntax = read<std::vector<std::string>>("[\"a\",\n]");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().line, 2u);

  // A parsed value has no text to point into, so with_position gives the message alone.
  const auto from_value = read_value<std::vector<std::string>>(boost::json::parse(R"(["a", 5])"));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().with_position(), "invalid type: integer `5`, expected a string");
}

// Gives brackets nested to exactly this depth and nothing else: 2 makes [[]].
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, DepthIsLimited) {
  // The default limit is 64 levels, inclusive; the next read fails with just one more.
  EXPECT_TRUE(read<boost::json::value>(nested_arrays(64)).has_value());
  const auto too_deep = read<boost::json::value>(nested_arrays(65));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");

  // The limit also holds inside skipped members, and is adjustable.
  const std::string skipped = R"({"ignored":)" + nested_arrays(10) + "}";
  EXPECT_TRUE(read<std::optional<std::string>>("null", read_options{1}).has_value());
  EXPECT_FALSE(read<boost::json::value>(skipped, read_options{10}).has_value());
  EXPECT_TRUE(read<boost::json::value>(skipped, read_options{11}).has_value());

  // A huge nesting fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(read<boost::json::value>(nested_arrays(200000)).has_value());

  // A tree in memory is held to the same limit and message as text: four levels pass with a limit
  // of 4 and fail with 3.
  const auto value = boost::json::parse(nested_arrays(4));
  EXPECT_TRUE(read_value<boost::json::value>(value, read_options{4}).has_value());
  const auto value_too_deep = read_value<boost::json::value>(value, read_options{3});
  ASSERT_FALSE(value_too_deep.has_value());
  EXPECT_EQ(value_too_deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace quillora::json
