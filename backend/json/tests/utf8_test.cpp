/*
 * Runs the validator and the repairer over one table of byte strings, each with its expected
 * verdict and repaired text. The repaired text is also validated again, so repair has to yield
 * well-formed UTF-8 for every row.
 */
#include "backend/json/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillora::json {
namespace {

struct utf8_case {
    std::string input;
    bool valid;
    std::string repaired;
};

TEST(Utf8, ValidatesAndRepairsByMaximalSubpart)
{
    // U+FFFD in UTF-8. The number of copies in a row is the number of subparts expected: F4 90 80
    // 80 gives four, since 90 cannot follow F4 and the other bytes cannot start a sequence.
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
    }
}

}  // namespace
}  // namespace quillora::json
