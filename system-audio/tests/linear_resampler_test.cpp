/*
 * Pins down the sample arithmetic between a captured packet and the 16-bit output: float
 * conversion, downmix and linear resampling. Most resampler tests feed several packets to one
 * object, because the last sample and the fractional position carry over and a mistake there shows
 * only in a later packet. Results are compared exactly, not within a tolerance. The one-pass
 * packet step is held to the same output and state as downmixing and then resampling.
 */
#include "system-audio/linear_resampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/signal_analysis.hpp"

namespace quillora::system_audio {
namespace {

using audio_engine::testing_support::samples_from_pcm16;

// One call of process: its input, the samples it must return and the position it must leave for
// the next call.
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

// In the second 48000 Hz packet the kept 0.4 stands before 0.5 to 0.9. With a step of 3, positions
// 0 and 3 give 0.4 and 0.7, that is 13106 and 22936. The next position, 6, becomes 1 because the
// five new samples are used up and 0.9 is now the kept one. The third packet therefore starts at
// -0.1.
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
    // One resampler serves the whole packet list of a case, so the order of the packets matters.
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

// Checked both before any sample was seen, where no last sample may appear, and after a real
// packet, where position and last sample must stay as they were.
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

// Ten milliseconds at 16000 Hz are 160 samples, or 320 bytes. At 44100 Hz the step is 2.75625, so
// the fraction carried between packets must not add or lose a sample over the 100 packets.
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

// Positive input scales by 32767 and negative by 32768, then truncates toward zero: 0.5 gives
// 16383.5 and so 16383, while -0.1 gives -3276.8 and so -3276. Out-of-range values clamp and a NaN
// becomes 0.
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
  // An empty vector may hand over a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size != 0) {
    std::memcpy(out.data(), data, size);
  }
  return out;
}

TEST(DownmixTest, AveragesChannelsOfEachFrame) {
  const std::vector<float> stereo{0.5f, -0.25f, 1.0f, 1.0f, -1.0f, 0.0f};
  EXPECT_EQ(downmix(as_bytes(stereo.data(), stereo.size() * 4), 3, 2, sample_kind::f32),
            (std::vector<float>{0.125f, 1.0f, -0.5f}));

  // Integer samples are divided by 32768, so the first frame reads 0.5, -1 and 0.
  const std::vector<std::int16_t> three{16384, -32768, 0, 32767, 32767, 32767};
  const auto mono = downmix(as_bytes(three.data(), three.size() * 2), 2, 3, sample_kind::i16);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_EQ(mono[0], (0.5f + -1.0f + 0.0f) / 3.0f);
  // The largest positive sample stays just below 1.
  const float full = 32767.0f / 32768.0f;
  float sum = 0.0f;
  sum += full;
  sum += full;
  sum += full;
  EXPECT_EQ(mono[1], sum / 3.0f);

  EXPECT_TRUE(downmix({}, 0, 2, sample_kind::f32).empty());
}

// The capture loop's one-pass packet step against the two steps it stands for, packet after
// packet, for every sample kind, channel counts with and without their own code, silence, and
// samples that are out of range, negative zero or not numbers.
TEST(LinearResamplerTest, PacketStepMatchesDownmixThenProcess) {
  struct format_case {
    const char* name;
    sample_kind kind;
    std::uint16_t channels;
    double source_rate;
  };
  const std::vector<format_case> cases = {
      {"f32 mono 48 kHz", sample_kind::f32, 1, 48000},
      {"f32 stereo 48 kHz", sample_kind::f32, 2, 48000},
      {"f32 stereo 44.1 kHz", sample_kind::f32, 2, 44100},
      {"f32 5.1 48 kHz", sample_kind::f32, 6, 48000},
      {"f32 stereo 8 kHz", sample_kind::f32, 2, 8000},
      {"i16 mono 16 kHz", sample_kind::i16, 1, 16000},
      {"i16 stereo 48 kHz", sample_kind::i16, 2, 48000},
      {"i16 three channels 22.05 kHz", sample_kind::i16, 3, 22050},
  };
  // Negative zero, NaN, infinity and values beyond both ends of the range.
  const float specials[] = {-0.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -1.75f, 1.25f};
  // Sizes include an empty packet and ones too short to yield a sample at some positions.
  const std::uint32_t packet_frames[] = {480, 1, 7, 0, 441, 2, 480};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearResampler two_steps(c.source_rate, 16000);
    LinearResampler one_pass(c.source_rate, 16000);
    std::uint32_t seed = 12345;
    // Two rounds over the seven sizes, so each size is also met with a different carried state.
    for (std::size_t p = 0; p < std::size(packet_frames) * 2; ++p) {
      SCOPED_TRACE(p);
      const std::uint32_t frames = packet_frames[p % std::size(packet_frames)];
      // True for packets 3, 8 and 13, whose sizes are 0, 1 and 480 frames.
      const bool silent = p % 5 == 3;
      const std::size_t samples = std::size_t{frames} * c.channels;
      std::vector<std::uint8_t> data;
      if (c.kind == sample_kind::f32) {
        std::vector<float> f(samples);
        for (std::size_t i = 0; i < samples; ++i) {
          seed = seed * 1664525u + 1013904223u;
          // The top 24 bits of the seed, divided by 2 to the 23rd and less 1, lie from -1 up to
          // but not including 1. Interleaved samples 5, 102, 199 and so on take a special value
          // instead.
          f[i] = i % 97 == 5 ? specials[(seed >> 8) % std::size(specials)]
                             : static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        }
        data = as_bytes(f.data(), f.size() * sizeof(float));
      } else {
        std::vector<std::int16_t> v(samples);
        for (auto& x : v) {
          seed = seed * 1664525u + 1013904223u;
          x = static_cast<std::int16_t>(seed >> 16);
        }
        data = as_bytes(v.data(), v.size() * sizeof(std::int16_t));
      }
      // For a silent packet the two-step side gets real zeros and the one-pass side a null
      // pointer.
      const auto expected = two_steps.process(silent ? std::vector<float>(frames, 0.0f)
                                                     : downmix(data, frames, c.channels, c.kind));
      const auto got =
          one_pass.process_frames(silent ? nullptr : data.data(), frames, c.channels, c.kind);
      ASSERT_EQ(got, expected);
      ASSERT_EQ(one_pass.position(), two_steps.position());
      ASSERT_EQ(one_pass.has_last(), two_steps.has_last());
      const float a = one_pass.last_sample();
      const float b = two_steps.last_sample();
      // Compared as bits, because a NaN is unequal to itself and -0.0 equals 0.0.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b));
    }
  }
}

// The output buffer is sized from a first guess (capped); a packet that gives far more samples
// than that still gets every one.
TEST(LinearResamplerTest, UpsamplingFarBeyondTheFirstGuessKeepsEverySample) {
  const double step = 1.0 / 16000.0;
  LinearResampler resampler(1, 16000);
  const std::vector<float> packet(100, 0.5f);
  std::size_t expected = 0;
  // Counts by the same repeated addition as a position that advances step by step, since rounding
  // adds up over roughly 1.58 million steps and a closed formula could be off by one.
  for (double position = 0.0; 100.0 > position + 1.0; position += step) {
    ++expected;
  }
  const auto out = samples_from_pcm16(resampler.process(packet));
  ASSERT_EQ(out.size(), expected);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 16383; }));
}

TEST(LinearResamplerTest, PacketStepWithoutChannelsGivesNothingAndKeepsTheState) {
  LinearResampler resampler(48000, 16000);
  const std::vector<float> first{0.1f, 0.2f, 0.3f, 0.4f};
  resampler.process(first);
  // Nonzero bytes, enough for 8 stereo float frames, so that reading them would change the last
  // sample.
  const std::vector<std::uint8_t> data(64, 0x11);
  EXPECT_TRUE(resampler.process_frames(data.data(), 8, 0, sample_kind::f32).empty());
  EXPECT_EQ(resampler.last_sample(), 0.4f);
  // Silence needs no channels: it is zeros of the packet's length.
  EXPECT_FALSE(resampler.process_frames(nullptr, 8, 0, sample_kind::f32).empty());
  // The zeros went through the resampler and replaced the kept 0.4.
  EXPECT_EQ(resampler.last_sample(), 0.0f);
}

}  // namespace
}  // namespace quillora::system_audio
