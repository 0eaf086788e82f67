/*
 * Feeds synthetic tones to microphone_resampler and checks the 16 kHz output by length, pitch and
 * level. run() cuts a signal into device-sized chunks and passes them to one resampler, whose
 * filter state has to carry over from call to call.
 */
#include "backend/audio/microphone_resampler.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/pcm.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::audio {
namespace {

using audio_engine::testing_support::samples_from_pcm16;
using audio_engine::testing_support::tone_frequency;

std::vector<std::uint8_t> tone_pcm(double hz, std::uint32_t rate, std::size_t count,
                                   double amplitude = 0.5) {
  std::vector<std::uint8_t> out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const double x =
        amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
    audio_engine::append_pcm16(out, static_cast<std::int16_t>(std::lround(x)));
  }
  return out;
}

// Feeds `pcm` in chunks of `chunk` samples and returns everything that came out.
std::vector<std::int16_t> run(microphone_resampler& r, const std::vector<std::uint8_t>& pcm,
                              std::uint32_t rate, std::size_t chunk) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < pcm.size(); at += chunk * 2) {
    // The last chunk may be shorter: 44100 samples in chunks of 4096 leave 3140. `chunk` must not
    // be zero, or the loop would never advance.
    const std::size_t len = std::min(chunk * 2, pcm.size() - at);
    const auto part = r.process(std::span<const std::uint8_t>(pcm).subspan(at, len), rate);
    const auto s = samples_from_pcm16(part);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

double rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (auto x : s) {
    // Widened to double before multiplying, so large sums cannot overflow an integer.
    sum += double(x) * x;
  }
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

TEST(MicrophoneResamplerTest, ChunksAt16kPassUnchanged) {
  microphone_resampler r;
  const auto pcm = tone_pcm(440, 16000, 1000);
  EXPECT_EQ(r.process(pcm, 16000), pcm);
}

TEST(MicrophoneResamplerTest, KeepsTheToneAndTheDurationForCommonDeviceRates) {
  struct rate_case {
    std::uint32_t rate;
    std::size_t chunk;
  };
  for (const auto& c : {rate_case{48000, 480}, rate_case{44100, 441}, rate_case{96000, 1024},
                        rate_case{8000, 160}, rate_case{22050, 4096}}) {
    SCOPED_TRACE(c.rate);
    microphone_resampler r;
    const std::size_t seconds = 2;
    const auto out = run(r, tone_pcm(1000, c.rate, c.rate * seconds), c.rate, c.chunk);
    // The filter holds back its delay (about 0.1 s at most, for the lowest rates).
    EXPECT_LE(out.size(), 16000 * seconds);
    // Two seconds should give 32000 samples; up to 2400 (0.15 s) may be missing.
    EXPECT_GE(out.size(), 16000 * seconds - 16000 * 15 / 100);
    const auto hz = tone_frequency(out, 16000);
    ASSERT_TRUE(hz.has_value());
    EXPECT_NEAR(*hz, 1000.0, 20.0);
    // Skips the first 100 ms, where the filter settles. A sine's RMS is its peak divided by √2,
    // here about 11585.
    EXPECT_NEAR(rms(std::span(out).subspan(1600)), 0.5 * 32767 / std::sqrt(2.0), 300.0);
  }
}

TEST(MicrophoneResamplerTest, RemovesWhatLiesAboveTheNewNyquistInsteadOfAliasingIt) {
  // A 12 kHz tone at 48 kHz would fold to 4 kHz when decimated without a filter.
  microphone_resampler r;
  const auto out = run(r, tone_pcm(12000, 48000, 48000), 48000, 480);
  // Guards the subspan below and keeps missing output from passing as silence.
  ASSERT_GT(out.size(), 8000u);
  // The limit is about 33, against an input RMS of about 11585.
  EXPECT_LT(rms(std::span(out).subspan(1600)), 0.001 * 32767);
}

TEST(MicrophoneResamplerTest, OddInputs) {
  microphone_resampler r;
  // A rate of zero yields no output, and the same object still works afterwards.
  EXPECT_TRUE(r.process(tone_pcm(1000, 48000, 480), 0).empty());
  EXPECT_TRUE(r.process({}, 48000).empty());
  // A change of rate starts a new filter and goes on producing 16 kHz.
  const auto a = run(r, tone_pcm(1000, 48000, 48000), 48000, 480);
  const auto b = run(r, tone_pcm(1000, 44100, 44100), 44100, 441);
  EXPECT_GE(a.size(), 15000u);
  EXPECT_GE(b.size(), 15000u);
  EXPECT_LE(b.size(), 16000u);
}

}  // namespace
}  // namespace quillora::audio
