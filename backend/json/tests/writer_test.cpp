/*
 * Pins the exact text the JSON writer produces, because a comparison of parsed values alone would
 * miss a changed escape or number layout. Expected texts are literals, grouped in tables for
 * strings and doubles. The tests for ill-formed strings, doubles and whole documents also read the
 * text back with Boost.JSON's parser, so the writer is checked against a reader that shares none
 * of its code.
 */
#include "backend/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace quillora::json {
namespace {

TEST(JsonWriter, KeepsInsertionOrderAndWritesCompactly) {
  boost::json::object inner;
  inner["type"] = "two_way";
  inner["language_a"] = "en";
  boost::json::object obj;
  // The keys go in out of alphabetical order, so a writer that sorted them would fail the
  // comparison.
  obj["zeta"] = 1;
  obj["alpha"] = boost::json::array{true, false, nullptr};
  obj["mid"] = inner;
  obj["empty_object"] = boost::json::object{};
  obj["empty_array"] = boost::json::array{};
  EXPECT_EQ(write(obj),
            R"({"zeta":1,"alpha":[true,false,null],"mid":{"type":"two_way","language_a":"en"},)"
            R"("empty_object":{},"empty_array":[]})");
}

struct string_case {
  std::string input;
  std::string expected;
};

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  // The row that starts with a NUL byte needs the explicit length 3; built from the pointer alone,
  // the string would end at once and be empty.
  const string_case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"\xEC\x95\x88\xEB\x85\x95 \xF0\x9F\x98\x80",
       "\"\xEC\x95\x88\xEB\x85\x95 \xF0\x9F\x98\x80\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 is valid raw in JSON
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(boost::json::value(c.input)), c.expected) << c.input;
    // Object keys follow the same rules.
    boost::json::object obj;
    obj[c.input] = 0;
    EXPECT_EQ(write(obj), "{" + c.expected + ":0}");
  }
}

TEST(JsonWriter, ReplacesIllFormedUtf8SoOutputStaysJson) {
  const string_case cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},  // one maximal subpart, one U+FFFD
      {"\xE2\x82\n", "\"\xEF\xBF\xBD\\n\""},
  };
  for (const auto& c : cases) {
    const std::string out = write(boost::json::value(c.input));
    EXPECT_EQ(out, c.expected);
    boost::system::error_code ec;
    // This overload reports bad JSON through the error code instead of throwing, so the failure
    // message can show the text.
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
}

struct double_case {
  double value;
  const char* expected;
};

TEST(JsonWriter, DoublesInShortestRoundTripFormWithDecimalPoint) {
  // Several rows sit on either side of a change of layout: 1.5e-6 is still plain while 1e-7 takes
  // an exponent, and 1e20 is plain while 1e21 is not.
  const double_case cases[] = {
      {1.0, "1.0"},
      {16.0, "16.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.25e-8, "1.25e-8"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(boost::json::value(c.value)), c.expected);
    // The text reads back as the same double.
    const auto back = boost::json::parse(c.expected);
    // get_double needs a value of the double kind; to_number also converts one that the parser
    // stored as an integer.
    const double read = back.is_double() ? back.get_double() : back.to_number<double>();
    EXPECT_EQ(read, c.value) << c.expected;
    // 0.0 and -0.0 compare equal, so a lost minus sign would only show here.
    EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << c.expected;
  }
}

TEST(JsonWriter, NonFiniteDoublesBecomeNull) {
  boost::json::array values{std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(write(values), "[null,null,null]");
  // In JSON text the three values collapse to null; format_double keeps them apart.
  EXPECT_EQ(format_double(std::nan("")), "NaN");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  // The largest uint64 lies above the int64 range, so the list goes through both integer kinds of
  // the writer.
  boost::json::array values{std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::uint64_t>::max(), 0, -1};
  EXPECT_EQ(write(values), "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
}

TEST(JsonWriter, AppendsToExistingText) {
  std::string out = "prefix:";
  // Each call must add at the end and keep what is there. The lone quote below becomes four
  // characters: two delimiters, a backslash and the quote.
  write(out, boost::json::value("x"));
  append_double(out, 2.0);
  append_string(out, "\"");
  EXPECT_EQ(out, R"(prefix:"x"2.0"\"")");
}

TEST(JsonWriter, ParsedDocumentsRoundTrip) {
  // Some numbers come out spelled differently: 1e22 becomes 1e+22, and 123456789012345680000, too
  // large for uint64 and so a double, gains ".0". The output is therefore not compared with the
  // source text.
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\u0000y"],"b":{"c":null,"d":true},"e":1e-300,"f":18446744073709551615})",
      R"([0.1,0.2,0.30000000000000004,1e22,-1e-22,123456789012345680000])",
  };
  for (const char* text : texts) {
    const auto value = boost::json::parse(text);
    const std::string out = write(value);
    // Boost.JSON ignores member order when it compares objects, so this shows only that no key or
    // value was lost or altered.
    EXPECT_EQ(boost::json::parse(out), value) << out;
    EXPECT_EQ(write(boost::json::parse(out)), out);  // stable
  }
}

}  // namespace
}  // namespace quillora::json
