/*
 * Checks the conversion of device samples to 16-bit PCM bytes, covering the choice of channel, the
 * byte order and the rounding and clamping at the range limits. The buffer functions return bytes,
 * which most cases decode with samples_from_pcm16 to compare numbers. The microphone and the tone
 * scale floats differently, so each rule has its own table.
 */
#include "audio-engine/pcm.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/signal_analysis.hpp"

namespace quillora::audio_engine {
namespace {

using testing_support::samples_from_pcm16;

TEST(PcmConversionTest, ChannelCountZeroGivesNothing) {
  const std::vector<std::int16_t> i16{1, 2, 3};
  const std::vector<std::uint16_t> u16{1, 2, 3};
  const std::vector<float> f32{0.1f, 0.2f};
  EXPECT_TRUE(pcm16_from_i16(i16, 0).empty());
  EXPECT_TRUE(pcm16_from_u16(u16, 0).empty());
  EXPECT_TRUE(pcm16_from_f32(f32, 0).empty());
}

TEST(PcmConversionTest, TakesFirstChannelOfCompleteFramesLittleEndian) {
  // 5 samples in 2 channels: two complete frames, the fifth sample is ignored.
  const std::vector<std::int16_t> i16{0x0102, 7, -2, 9, 0x7FFF};
  const auto bytes = pcm16_from_i16(i16, 2);
  // -2 is 0xFFFE, so its low byte FE comes first.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x02, 0x01, 0xFE, 0xFF}));

  const std::vector<std::uint16_t> u16{65535, 0, 0, 1, 5};
  EXPECT_EQ(samples_from_pcm16(pcm16_from_u16(u16, 2)), (std::vector<std::int16_t>{32767, -32768}));

  // Frames of three start at 0.5 and 1.0; the latter scales to 32768 and is clamped to 32767.
  const std::vector<float> f32{0.5f, -1.0f, -0.5f, 1.0f, 0.25f, 0.0f};
  EXPECT_EQ(samples_from_pcm16(pcm16_from_f32(f32, 3)), (std::vector<std::int16_t>{16384, 32767}));
}

struct float_case {
  float in;
  std::int16_t out;
};

// Scales by 32768, cuts toward zero and clamps: -0.99999 gives about -32767.7, hence -32767. NaN
// becomes 0.
TEST(PcmConversionTest, FloatRuleOfTheMicrophone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float_case> cases = {
      {0.5f, 16384},   {-0.5f, -16384},     {1.0f, 32767},  {2.0f, 32767},
      {-1.0f, -32768}, {-0.99999f, -32767}, {0.00001f, 0},  {-0.00001f, 0},
      {nan, 0},        {inf, 32767},        {-inf, -32768}, {-2.0f, -32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i16_from_f32_microphone(c.in), c.out) << c.in;
    const std::vector<float> one{c.in};
    // The buffer function must agree with the single-sample one.
    EXPECT_EQ(samples_from_pcm16(pcm16_from_f32(one, 1)), (std::vector<std::int16_t>{c.out}))
        << c.in;
  }
}

// Subtracts 32768, so the midpoint 32768 becomes silence and no value needs clamping.
TEST(PcmConversionTest, UnsignedRule) {
  const std::vector<std::pair<std::uint16_t, std::int16_t>> cases = {
      {0, -32768}, {1, -32767}, {32767, -1}, {32768, 0}, {65535, 32767}};
  for (const auto& [in, out] : cases) {
    const std::vector<std::uint16_t> one{in};
    EXPECT_EQ(samples_from_pcm16(pcm16_from_u16(one, 1)), (std::vector<std::int16_t>{out})) << in;
  }
}

// 0.5 gives 16383.5, cut to 16383, where the microphone rule gives 16384. Only input beyond full
// scale, such as -2.0, reaches -32768.
TEST(PcmConversionTest, FloatRuleOfTheToneScalesBy32767) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float_case> cases = {{0.5f, 16383},   {-0.5f, -16383}, {1.0f, 32767},
                                         {-1.0f, -32767}, {-2.0f, -32768}, {nan, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(i16_from_f32_tone(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace quillora::audio_engine
