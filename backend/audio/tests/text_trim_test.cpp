/*
 * Runs the trimmer over a table of input and expected pairs, covering ASCII and multi-byte white
 * space, inner spaces that must survive, and byte sequences that are cut short or malformed.
 */
#include "backend/audio/text_trim.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quillora::audio {
namespace {

TEST(trim_unicode_white_space, both_ends_only) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085x y\u3000", "x y"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"a\u3000b", "a\u3000b"},
      {"\xe3\x80", "\xe3\x80"},  // a cut sequence stays
      {"\xff x", "\xff x"},
      {"é ", "é"},
  };
  for (const auto& [in, out] : cases) {
    // Streaming the input names the failing row, since the loop carries on after a mismatch.
    EXPECT_EQ(trim_unicode_white_space(in), out) << in;
  }
}

}  // namespace
}  // namespace quillora::audio
