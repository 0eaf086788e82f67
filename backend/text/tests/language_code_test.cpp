#include "backend/text/language_code.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillora::text {
namespace {

struct language_case {
  std::string input;
  std::string code;
};

TEST(NormalizeLanguageCode, TrimsLowerCasesMapsNamesAndCutsAtTheFirstDash) {
  const language_case cases[] = {
      // Names of the table, in any case and with white space around them.
      {"english", "en"},
      {" English  ", "en"},
      {"ENGLISH", "en"},
      {"PORTUGUESE", "pt"},
      {"\u3000Korean\u00a0\t\n", "ko"},
      {"\u2028dutch\u205f", "nl"},
      {"Vietnamese", "vi"},
      {"indonesian", "id"},
      // Tags: only the part before the first "-".
      {"zh-Hant-TW", "zh"},
      {"EN-us", "en"},
      {" pt-BR ", "pt"},
      {"pt_BR", "pt_br"},
      {"-x", ""},
      {"-", ""},
      // A name with a region is not a name of the table, so it is cut, not mapped.
      {"english-us", "english"},
      // Empty, blank, unknown.
      {"", ""},
      {" \u3000 ", ""},
      {"klingon", "klingon"},
      {"Klingon", "klingon"},
      // A zero-width space is not white space and stays.
      {"english\u200b", "english\u200b"},
      // A character inside is not trimmed.
      {"en glish", "en glish"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_language_code(c.input), c.code) << testing::PrintToString(c.input);
  }
}

// Every name of the table, capitalised as a user writes it.
TEST(NormalizeLanguageCode, MapsEveryLanguageNameOfTheTable) {
  const language_case cases[] = {
      {"English", "en"}, {"Korean", "ko"},     {"Japanese", "ja"},   {"Chinese", "zh"},
      {"Spanish", "es"}, {"French", "fr"},     {"German", "de"},     {"Portuguese", "pt"},
      {"Italian", "it"}, {"Russian", "ru"},    {"Arabic", "ar"},     {"Hindi", "hi"},
      {"Thai", "th"},    {"Vietnamese", "vi"}, {"Indonesian", "id"}, {"Turkish", "tr"},
      {"Dutch", "nl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_language_code(c.input), c.code) << c.input;
  }
}

TEST(NormalizeLanguageCode, LowerCasesByTheFullUnicodeMapping) {
  const language_case cases[] = {
      // U+0130 becomes two characters, i and a combining dot above, whatever the locale.
      {"\u0130", "i\u0307"},
      {"\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130",
       "i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307"},
      // Plain I is i in the root locale, never the Turkish dotless one.
      {"I", "i"},
      // Capital sigma is final at the end of a word, medial elsewhere.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u03a3\u039f\u03a3-GR", "\u03c3\u03bf\u03c2"},
      {"\u03a3", "\u03c3"},
      // Capital sharp s.
      {"\u1e9e", "\u00df"},
      {"STRA\u1e9eE", "stra\u00dfe"},
      // Two bytes that lower-case to three.
      {"\u023a\u023a", "\u2c65\u2c65"},
      {"ESPA\u00d1OL", "espa\u00f1ol"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"\u0414\u0415", "\u0434\u0435"},
      // Malformed bytes become U+FFFD; the rest is still lower-cased.
      {"EN\xff", "en\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_language_code(c.input), c.code) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace quillora::text
