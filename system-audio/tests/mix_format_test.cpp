/*
 * Runs format descriptions through check_mix_format and error values through text(), comparing
 * each result with a literal expectation. In the first test a row holds either the sample kind
 * that must come back or the exact message of a configuration error. The second test builds error
 * values through their factories and pins the wording of each. Both are table driven, so a new
 * case is a new row.
 */
#include "system-audio/mix_format.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quillora::system_audio {
namespace {

// Almost every byte differs, so a group printed in the wrong order shows up in the message. The
// first two bytes of the array form the fourth group and the other six the last:
// 0123-456789ABCDEF.
constexpr format_guid k_other_subtype{
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// One row of the table. The format's values are, in order, tag, channels, rate, bits and subtype.
struct format_case {
  const char* name;
  mix_format format;
  // Empty means that the format must be refused.
  std::optional<sample_kind> kind;
  // Must be set when kind is empty, as it is then compared with the error's text; null in accepted
  // rows.
  const char* error;
};

// The messages depend on the reason: a zero channel count or rate reports those two values, other
// refusals report tag and bits, and the subformat follows only for tag 0xFFFE, printed as 65534.
TEST(MixFormatTest, AcceptedAndRefusedFormats) {
  const std::vector<format_case> cases = {
      {"pcm 16", {1, 2, 48000, 16, {}}, sample_kind::i16, nullptr},
      {"float 32", {3, 2, 48000, 32, {}}, sample_kind::f32, nullptr},
      {"extensible float", {0xFFFE, 6, 44100, 32, k_ieee_float_subtype}, sample_kind::f32, nullptr},
      {"extensible pcm 16", {0xFFFE, 2, 48000, 16, k_pcm_subtype}, sample_kind::i16, nullptr},
      {"extensible pcm 24",
       {0xFFFE, 2, 48000, 24, k_pcm_subtype},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=65534 bits=24 "
       "subformat=00000001-0000-0010-8000-00AA00389B71"},
      {"extensible pcm 32 (other width)",
       {0xFFFE, 2, 48000, 32, k_pcm_subtype},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=65534 bits=32 "
       "subformat=00000001-0000-0010-8000-00AA00389B71"},
      {"extensible float 16 (other width)",
       {0xFFFE, 2, 48000, 16, k_ieee_float_subtype},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=65534 bits=16 "
       "subformat=00000003-0000-0010-8000-00AA00389B71"},
      {"extensible other subtype",
       {0xFFFE, 2, 48000, 32, k_other_subtype},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=65534 bits=32 "
       "subformat=12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {"pcm 24",
       {1, 2, 48000, 24, {}},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=1 bits=24"},
      {"pcm 32",
       {1, 2, 48000, 32, {}},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=1 bits=32"},
      {"float 64",
       {3, 2, 48000, 64, {}},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=3 bits=64"},
      {"unknown tag",
       {2, 2, 48000, 16, {}},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: tag=2 bits=16"},
      {"no channels",
       {3, 0, 48000, 32, {}},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: channels=0 rate=48000"},
      {"no rate",
       {1, 2, 0, 16, {}},
       std::nullopt,
       "Configuration error: Unsupported Windows mix format: channels=2 rate=0"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the assertions below.
    SCOPED_TRACE(c.name);
    const auto checked = check_mix_format(c.format);
    if (c.kind) {
      // ASSERT, because the next line dereferences the result; a failure here also skips the
      // remaining rows.
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, *c.kind);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().which(), SystemAudioError::kind::configuration);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

// Errors with a detail put it after a fixed prefix, so "spk" gives "Source not found: spk"; the
// three made without an argument have a fixed text.
TEST(SystemAudioErrorTest, Texts) {
  const std::vector<std::pair<SystemAudioError, const char*>> cases = {
      {SystemAudioError::permission_denied("x"), "Permission denied: x"},
      {SystemAudioError::already_running(), "Capture already running"},
      {SystemAudioError::not_running(), "Capture not running"},
      {SystemAudioError::no_sources(), "No audio sources available"},
      {SystemAudioError::source_not_found("spk"), "Source not found: spk"},
      {SystemAudioError::platform("GetBuffer failed: x"), "Platform error: GetBuffer failed: x"},
      {SystemAudioError::configuration("y"), "Configuration error: y"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
  }
}

}  // namespace
}  // namespace quillora::system_audio
