/*
 * Checks the JSON text of the configuration frame character by character, so a changed member
 * order or spacing fails as well as a wrong value. Both tests build a config with `create` and
 * pass it to write_soniox_config.
 */
#include "backend/stt/soniox_config.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillora::stt {
namespace {

TEST(SonioxConfig, GoldenFrame) {
  // The first language becomes both the sole hint and language_a; the second appears as language_b
  // alone.
  const auto config =
      SonioxConfig::create(credentials::secret_string("temp:golden-key"), "en", "ko", 48000, 1500);
  EXPECT_EQ(
      write_soniox_config(config),
      R"({"api_key":"temp:golden-key","model":"stt-rt-v6","audio_format":"pcm_s16le","sample_rate":48000,)"
      R"("num_channels":1,"language_hints":["en"],"enable_endpoint_detection":true,)"
      R"("max_endpoint_delay_ms":1500,"translation":{"type":"two_way","language_a":"en","language_b":"ko"}})");
}

TEST(SonioxConfig, KeyAndLanguagesAreWrittenAsJsonStrings) {
  // The key travels exactly as received; only JSON escaping applies.
  const auto config =
      SonioxConfig::create(credentials::secret_string("temp:\"q\\é"), "zh", "pt", 4294967295u, 500);
  // The quote and the backslash gain a backslash each while "é" stays unescaped, and the largest
  // 32-bit rate must not turn negative.
  EXPECT_EQ(
      write_soniox_config(config),
      R"({"api_key":"temp:\"q\\é","model":"stt-rt-v6","audio_format":"pcm_s16le","sample_rate":4294967295,)"
      R"("num_channels":1,"language_hints":["zh"],"enable_endpoint_detection":true,)"
      R"("max_endpoint_delay_ms":500,"translation":{"type":"two_way","language_a":"zh","language_b":"pt"}})");
}

}  // namespace
}  // namespace quillora::stt
