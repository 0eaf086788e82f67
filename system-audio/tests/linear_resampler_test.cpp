#include "system-audio/linear_resampler.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/tests/support/signal_analysis.hpp"

namespace quillora::system_audio {
namespace {

using audio_engine::testing_support::samples_from_pcm16;

struct packet_step {
  std::vector<float> in;
  std::vector<std::int16_t> out;
  double position_after;
};

struct resampler_case {
  const char* name;
  double source_rate;
  double target_rate;
  std::vector<packet_step> packets;
};

TEST(LinearResamplerTest, ReferenceVectorsBitForBit) {
  const std::vector<resampler_case> cases = {
      {"8000 to 16000",
       8000,
       16000,
       {{{0.0f, 1.0f}, {0, 16383}, 0.0}, {{1.0f, 0.0f}, {32767, 32767, 32767, 16383}, 0.0}}},
      {"48000 to 16000",
       48000,
       16000,
       {{{0.0f, 0.1f, 0.2f, 0.3f, 0.4f}, {0, 9830}, 0.0},
        {{0.5f, 0.6f, 0.7f, 0.8f, 0.9f}, {13106, 22936}, 1.0},
        {{-0.1f, -0.2f, -0.3f, -0.4f, -0.5f}, {-3276, -13107}, 2.0}}},
      {"equal rates",
       16000,
       16000,
       {{{0.1f, 0.2f, 0.3f}, {3276, 6553}, 0.0}, {{0.4f, 0.5f}, {9830, 13106}, 0.0}}},
      {"single first sample", 48000, 16000, {{{0.25f}, {}, 0.0}, {{0.5f}, {8191}, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearResampler resampler(c.source_rate, c.target_rate);
    for (std::size_t p = 0; p < c.packets.size(); ++p) {
      SCOPED_TRACE(p);
      const auto& step = c.packets[p];
      EXPECT_EQ(samples_from_pcm16(resampler.process(step.in)), step.out);
      EXPECT_EQ(resampler.position(), step.position_after);
      EXPECT_TRUE(resampler.has_last());
      EXPECT_EQ(resampler.last_sample(), step.in.back());
    }
  }
}

TEST(LinearResamplerTest, EmptyPacketChangesNothing) {
  LinearResampler resampler(48000, 16000);
  EXPECT_TRUE(resampler.process({}).empty());
  EXPECT_FALSE(resampler.has_last());
  const std::vector<float> first{0.1f, 0.2f, 0.3f, 0.4f};
  resampler.process(first);
  const double position = resampler.position();
  EXPECT_TRUE(resampler.process({}).empty());
  EXPECT_EQ(resampler.position(), position);
  EXPECT_EQ(resampler.last_sample(), 0.4f);
}

TEST(LinearResamplerTest, DeviceSizedPacketsGiveTenMillisecondsEach) {
  for (const auto& [rate, frames] :
       std::vector<std::pair<double, std::size_t>>{{48000, 480}, {44100, 441}}) {
    SCOPED_TRACE(rate);
    LinearResampler resampler(rate, 16000);
    const std::vector<float> packet(frames, 0.25f);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(resampler.process(packet).size(), 320u) << "packet " << i;
    }
  }
}

TEST(SystemFloatRuleTest, ClampsAndScalesBySign) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {0.0f, 0},
      {0.5f, 16383},
      {-0.5f, -16384},
      {1.0f, 32767},
      {-1.0f, -32768},
      {3.0f, 32767},
      {-3.0f, -32768},
      {nan, 0},
      {-0.1f, -3276},
      {0.3f, 9830},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(i16_from_f32_system(in), out) << in;
  }
}

std::vector<std::uint8_t> as_bytes(const void* data, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::memcpy(out.data(), data, size);
  return out;
}

TEST(DownmixTest, AveragesChannelsOfEachFrame) {
  const std::vector<float> stereo{0.5f, -0.25f, 1.0f, 1.0f, -1.0f, 0.0f};
  EXPECT_EQ(downmix(as_bytes(stereo.data(), stereo.size() * 4), 3, 2, sample_kind::f32),
            (std::vector<float>{0.125f, 1.0f, -0.5f}));

  const std::vector<std::int16_t> three{16384, -32768, 0, 32767, 32767, 32767};
  const auto mono = downmix(as_bytes(three.data(), three.size() * 2), 2, 3, sample_kind::i16);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_EQ(mono[0], (0.5f + -1.0f + 0.0f) / 3.0f);
  const float full = 32767.0f / 32768.0f;
  float sum = 0.0f;
  sum += full;
  sum += full;
  sum += full;
  EXPECT_EQ(mono[1], sum / 3.0f);

  EXPECT_TRUE(downmix({}, 0, 2, sample_kind::f32).empty());
}

}  // namespace
}  // namespace quillora::system_audio
