/*
 * Checks looking up one top-level member in raw JSON text without converting its value. Two tables
 * drive find_member: one holds well-formed texts and compares the value's characters, its offset
 * and the repeat flag, the other holds malformed texts and compares the error with its position.
 * The last test follows the path of a caller: the slice that was found goes to read, and an error
 * counted from the start of that slice is moved by positioned_in, using the slice's offset, to its
 * place in the whole text.
 */
#include "backend/json/member_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/json/reader.hpp"

namespace quillora::json {
namespace {

struct found_case {
  const char* name;
  std::string text;
  std::string key;
  const char* value;  // nullptr: no member of that name
  // Set when the key occurs twice at the top level; the value expected is still that of the first
  // occurrence.
  bool repeated = false;
};

TEST(MemberText, FindsTheValueAsWritten) {
  const found_case cases[] = {
      {"a string", R"({"a":"x","b":1})", "b", "1"},
      {"white space around", "{ \"a\" :\n [ 1 , 2 ] \t}", "a", "[ 1 , 2 ]"},
      {"nested objects do not count", R"({"x":{"a":1},"a":2})", "a", "2"},
      {"only the top level", R"({"x":{"a":1}})", "a", nullptr},
      {"escaped key", R"({"\u0061":true})", "a", "true"},
      {"escaped key outside the BMP", R"({"\ud83d\ude00":0})", "\xF0\x9F\x98\x80", "0"},
      {"key with escapes", R"({"a\"b":null})", "a\"b", "null"},
      {"the first of two", R"({"a":1,"a":2})", "a", "1", true},
      {"no object", "[1,2]", "a", nullptr},
      {"empty object", "{}", "a", nullptr},
      // What the grammar allows and a reader may refuse is kept as written.
      {"number beyond double", R"({"a":1e999})", "a", "1e999"},
      {"integer beyond u64", R"({"a":18446744073709551616})", "a", "18446744073709551616"},
      {"negative zero", R"({"a":-0})", "a", "-0"},
      {"lone surrogate", R"({"a":"\ud800"})", "a", R"("\ud800")"},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", "a", "\"\xFF\""},
      {"a lone surrogate in a key names nothing", R"({"\ud800":1})", "\xED\xA0\x80", nullptr},
      {"neither does invalid UTF-8", "{\"\xFF\":1}", "\xFF", nullptr},
      {"faults beside the key", "{\"x\":1e999,\"y\":\"\\udc00\",\"z\":\"\xC3\",\"a\":5}", "a", "5"},
  };
  for (const found_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_member(c.text, c.key);
    ASSERT_TRUE(found) << found.error().with_position();
    // A text that is valid JSON but no object is a success with object unset, not an error.
    // front() needs a character, so the empty text belongs in the grammar table.
    EXPECT_EQ(found->object, c.text.front() == '{' || c.text.front() == ' ');
    EXPECT_EQ(found->repeated, c.repeated);
    // Leaves before the comparisons below, which must not be handed a null pointer.
    if (!c.value) {
      EXPECT_FALSE(found->first);
      continue;
    }
    ASSERT_TRUE(found->first);
    EXPECT_EQ(found->first->value, c.value);
    // The offset counts from the start of the text: in the first case the value 1 of "b" is at
    // offset 13.
    EXPECT_EQ(c.text.substr(found->first->offset, found->first->value.size()), c.value);
  }
}

struct grammar_case {
  std::string text;
  const char* error;
};

// The whole text is judged, not just the part up to the member: "extra data" is reported although
// "a" was already complete. Lines count from 1 and columns from 0, so the misplaced brace in
// {"a":1,} is at column 7.
TEST(MemberText, RefusesWhatIsNoJsonWithItsPosition) {
  const grammar_case cases[] = {
      {"", "incomplete JSON at line 1 column 0"},
      {R"({"a":1)", "incomplete JSON at line 1 column 6"},
      {R"({"a":1,})", "syntax error at line 1 column 7"},
      {R"({"a":01})", "syntax error at line 1 column 6"},
      {R"({"a":1.})", "syntax error at line 1 column 7"},
      {R"({"a":-})", "syntax error at line 1 column 6"},
      {R"({"a":1e})", "syntax error at line 1 column 7"},
      {R"({"a":tru})", "syntax error at line 1 column 8"},
      {R"({"a":"\x"})", "syntax error at line 1 column 7"},
      {R"({"a":"\u12G4"})", "syntax error at line 1 column 10"},
      {"{\"a\":\"\x01\"}", "syntax error at line 1 column 6"},
      {"{\"a\":\xFF}", "invalid UTF-8 at line 1 column 5"},
      {"{\n\"a\":1}\nx", "extra data at line 3 column 0"},
      {"{'a':1}", "syntax error at line 1 column 1"},
      {std::string(65, '[') + std::string(65, ']'), "recursion limit exceeded at line 1 column 64"},
  };
  for (const grammar_case& c : cases) {
    const auto found = find_member(c.text, "a");
    ASSERT_FALSE(found) << c.text;
    EXPECT_EQ(found.error().kind, read_error_kind::syntax) << c.text;
    EXPECT_EQ(found.error().with_position(), c.error) << c.text;
  }
  // The deepest nesting still accepted; the last case above has one level more and fails at its
  // 65th bracket, column 64.
  EXPECT_TRUE(find_member(std::string(64, '[') + std::string(64, ']'), "a"));
}

// A reader's error inside a member's value, counted from the start of the whole text.
TEST(MemberText, ErrorsOfAValueArePlacedInTheWholeText) {
  const std::string whole = "{\"x\":1,\n  \"a\": [\"b\", 1e999]}";
  const auto found = find_member(whole, "a");
  ASSERT_TRUE(found && found->first);
  const auto read = json::read<std::vector<std::string>>(found->first->value);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().with_position(), "number out of range at line 1 column 11");
  EXPECT_EQ(positioned_in(read.error(), whole, found->first->offset).with_position(),
            "number out of range at line 2 column 18");

  // An error that carries no position must not gain one from the offset.
  read_error placeless;
  placeless.message = "missing field `x`";
  EXPECT_EQ(positioned_in(placeless, whole, 12).with_position(), "missing field `x`");
}

}  // namespace
}  // namespace quillora::json
