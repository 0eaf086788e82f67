/*
 * Checks the base64 encoder and decoder against each other and against fixed texts, in all four
 * pairings of alphabet and padding. Accepted texts are tested in both directions, while refused
 * ones must give an exact error kind and offset. Most tests go through a small helper that decodes
 * into a fresh buffer; the one about preserved output calls the decoder directly, since it needs a
 * buffer that already holds bytes.
 */
#include "backend/text/base64.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::text {
namespace {

// These two complete the set of four forms, next to the two constants the header defines.
constexpr base64_form k_standard_unpadded{base64_alphabet::standard, base64_padding::refused};
constexpr base64_form k_url_safe_padded{base64_alphabet::url_safe, base64_padding::required};

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

struct decode_outcome {
  bool ok = false;
  std::vector<std::uint8_t> bytes;
  base64_error error;
};

// Starts from an empty buffer, so `bytes` holds nothing but this text's output. `error` is
// meaningful only when `ok` is false; otherwise it may just hold its defaults.
decode_outcome decode(std::string_view text, base64_form form) {
  decode_outcome outcome;
  outcome.ok = decode_base64_into(text, form, outcome.bytes, outcome.error);
  return outcome;
}

TEST(Base64, Rfc4648VectorsInEveryForm) {
  // The encoded texts use only letters and digits, which both alphabets share, so one column
  // serves the standard and the URL-safe forms alike.
  const struct {
    const char* plain{};
    const char* padded{};
  } vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    const std::string padded = v.padded;
    // Without a "=" `find` returns `npos`, and `substr` then keeps the whole text.
    const std::string unpadded = padded.substr(0, padded.find('='));
    for (const base64_form form :
         {k_base64_standard, k_standard_unpadded, k_url_safe_padded, k_base64url_unpadded}) {
      const std::string& text = form.padding == base64_padding::required ? padded : unpadded;
      SCOPED_TRACE(text);
      EXPECT_EQ(encode_base64(bytes_of(v.plain), form), text);
      const auto decoded = decode(text, form);
      ASSERT_TRUE(decoded.ok) << decoded.error.describe();
      EXPECT_EQ(decoded.bytes, bytes_of(v.plain));
    }
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTheirLastTwoSymbols) {
  // The 24 bits split into the six-bit values 62, 63, 62, 63, so the output consists solely of the
  // two symbols in which the alphabets differ.
  const std::vector<std::uint8_t> bytes{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encode_base64(bytes, k_base64_standard), "+/+/");
  EXPECT_EQ(encode_base64url(bytes), "-_-_");
  EXPECT_EQ(decode("+/+/", k_base64_standard).bytes, bytes);
  EXPECT_EQ(decode("-_-_", k_base64url_unpadded).bytes, bytes);
  EXPECT_FALSE(decode("-_-_", k_base64_standard).ok);
  EXPECT_FALSE(decode("+/+/", k_base64url_unpadded).ok);
}

TEST(Base64, RefusesEveryTextThatIsNotTheOneEncoding) {
  using kind = base64_error::kind;
  // The offset is the text's length for a bad length, the first "=" for bad padding, and the last
  // data character for trailing bits. In "Zh==" the "h" is 33, binary 100001: its top two bits
  // finish the byte "f" and the low four, 0001, should have been zero.
  const struct {
    const char* text{};
    base64_form form;
    kind what{};
    std::size_t offset{};
  } cases[] = {
      // Lengths no encoding has.
      {"Zm9", k_base64_standard, kind::invalid_length, 3},
      {"Z", k_base64_standard, kind::invalid_length, 1},
      {"Zm9vY", k_base64url_unpadded, kind::invalid_length, 5},
      // Padding missing, doubled, misplaced or where the form refuses it.
      {"Zg", k_base64_standard, kind::invalid_length, 2},
      {"Zg=", k_base64_standard, kind::invalid_length, 3},
      {"Z===", k_base64_standard, kind::invalid_padding, 1},
      {"====", k_base64_standard, kind::invalid_padding, 0},
      {"Zg=a", k_base64_standard, kind::invalid_padding, 2},
      {"Zm=v", k_base64_standard, kind::invalid_padding, 2},
      {"Zg==Zg==", k_base64_standard, kind::invalid_padding, 2},
      {"Zg==", k_base64url_unpadded, kind::invalid_padding, 2},
      {"Zm8=", k_standard_unpadded, kind::invalid_padding, 3},
      // Characters outside the alphabet, white space and line breaks included.
      {"Zm9v Ym", k_standard_unpadded, kind::invalid_character, 4},
      {"Zm9v\nYm", k_standard_unpadded, kind::invalid_character, 4},
      {"Zm9*", k_base64_standard, kind::invalid_character, 3},
      {"Zm8-", k_base64_standard, kind::invalid_character, 3},
      {"Zm8+", k_base64url_unpadded, kind::invalid_character, 3},
      {"Zm\xC3\xA9", k_base64_standard, kind::invalid_character, 2},
      // Unused low bits set: "Zh==" and "Zm9=" would decode to "f" and "fo" again.
      {"Zh==", k_base64_standard, kind::nonzero_trailing_bits, 1},
      {"Zm9=", k_base64_standard, kind::nonzero_trailing_bits, 2},
      {"Zh", k_base64url_unpadded, kind::nonzero_trailing_bits, 1},
      {"Zm9", k_base64url_unpadded, kind::nonzero_trailing_bits, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto outcome = decode(c.text, c.form);
    // Stops the test here if the text is accepted, as the error fields compared next would then
    // say nothing about it.
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.what, c.what) << outcome.error.describe();
    EXPECT_EQ(outcome.error.offset, c.offset) << outcome.error.describe();
  }
}

TEST(Base64, ARefusedTextLeavesWhatWasDecodedBeforeIt) {
  std::vector<std::uint8_t> out = bytes_of("kept");
  base64_error error;
  ASSERT_TRUE(decode_base64_into("Zm9v", k_base64_standard, out, error));
  // Two valid groups precede the bad one, so this also shows that "bar" does not stay in `out`
  // when a later group fails.
  EXPECT_FALSE(decode_base64_into("Zm9vYmFy!!!!", k_base64_standard, out, error));
  EXPECT_EQ(out, bytes_of("keptfoo"));
  EXPECT_EQ(error.describe(), "invalid character at offset 8");
}

TEST(Base64, DescriptionsNameOffsetsButNeverTheText) {
  // Nine characters leave one over after two groups of four, which no encoding does, so the length
  // is reported rather than the "*".
  const auto outcome = decode("c2VjcmV0*", k_base64url_unpadded);
  ASSERT_FALSE(outcome.ok);
  const std::string description = outcome.error.describe();
  EXPECT_EQ(description, "invalid length 9");
  // Fourteen characters are a possible unpadded length, so this time the "*" itself is reported.
  const auto bad = decode("c2VjcmV0c2Vj*Q", k_base64url_unpadded);
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.describe(), "invalid character at offset 12");
  EXPECT_EQ(bad.error.describe().find("c2V"), std::string::npos);
}

TEST(Base64, EveryLengthRoundTripsInEveryForm) {
  // The fixed seed yields the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(20261217);
  // The range covers empty input and, many times over, last groups of one, two and three bytes.
  for (std::size_t length = 0; length <= 100; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(random());
    }
    for (const base64_form form :
         {k_base64_standard, k_standard_unpadded, k_url_safe_padded, k_base64url_unpadded}) {
      const std::string text = encode_base64(bytes, form);
      const auto decoded = decode(text, form);
      ASSERT_TRUE(decoded.ok) << text << ": " << decoded.error.describe();
      EXPECT_EQ(decoded.bytes, bytes);
      EXPECT_LE(decoded.bytes.size(), base64_decoded_size_bound(text.size()));
    }
  }
  // A 32-byte key is 43 characters in base64url without padding, a 64-byte signature 86.
  EXPECT_EQ(encode_base64url(std::vector<std::uint8_t>(32, 0xA5)).size(), 43u);
  // 64 bytes are 21 groups of three and one byte over: 84 characters plus 2.
  EXPECT_EQ(encode_base64url(std::vector<std::uint8_t>(64, 0x5A)).size(), 86u);
}

}  // namespace
}  // namespace quillora::text
