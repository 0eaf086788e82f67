#include "backend/audio/audio_mixer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
using chunk = audio_mixer::chunk;

constexpr std::size_t k_ten_ms = 160;  // samples of one 10 ms chunk at 16 kHz

chunk mixer_test_chunk(std::int16_t value, std::size_t samples = k_ten_ms) {
  chunk bytes;
  bytes.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(value);
    bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

// The output as runs "value x count", one run per stretch of equal samples.
std::vector<std::string> runs(const std::vector<chunk>& out) {
  std::vector<std::string> result;
  std::optional<std::int16_t> current;
  std::size_t count = 0;
  auto close = [&] {
    if (current)
      result.push_back(std::to_string(*current) + " x" + std::to_string(count));
  };
  for (const chunk& c : out) {
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(c[i] | (c[i + 1] << 8)));
      if (current && *current == v) {
        ++count;
        continue;
      }
      close();
      current = v;
      count = 1;
    }
  }
  close();
  return result;
}

// One step: a chunk of 10 ms of `value` from `source` arriving at `at`, or (no source) a poll at
// `at` as the feed's timer makes it.
struct step {
  std::chrono::milliseconds at;
  std::optional<InputKind> source;
  std::int16_t value = 0;
};

struct mix_case {
  std::string name;
  std::vector<step> steps;
  std::vector<std::string> expected;
  std::chrono::milliseconds longest_hold{0};  // the most any sample waited after its arrival

  friend void PrintTo(const mix_case& c, std::ostream* os) { *os << c.name; }
};

constexpr auto k_mic = InputKind::microphone;
constexpr auto k_sys = InputKind::system;

// Each value of `values` from `source`, 10 ms apart, starting at `from`.
std::vector<step> every_ten_ms(InputKind source, std::chrono::milliseconds from,
                               std::vector<std::int16_t> values) {
  std::vector<step> steps;
  for (auto v : values) {
    steps.push_back({from, source, v});
    from += 10ms;
  }
  return steps;
}

std::vector<step> merged(std::vector<std::vector<step>> parts) {
  std::vector<step> all;
  for (auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const step& a, const step& b) { return a.at < b.at; });
  return all;
}

std::vector<mix_case> mix_cases() {
  return {
      {"OneSourcePassesThrough",
       every_ten_ms(k_mic, 10ms, {1, 2, 3}),
       {"1 x160", "2 x160", "3 x160"}},
      // A backlog of one input (the feed was busy) goes out whole, as it came.
      {"OneSourceBacklogPassesThrough",
       {{10ms, k_mic, 1}, {10ms, k_mic, 2}, {10ms, k_mic, 3}, {10ms, k_mic, 4}, {10ms, k_mic, 5}},
       {"1 x160", "2 x160", "3 x160", "4 x160", "5 x160"}},
      // The second input's first chunk covers a moment the first one already sent.
      {"TwoAlignedSourcesAreSummed",
       merged(
           {every_ten_ms(k_mic, 10ms, {1, 2, 3, 4}), every_ten_ms(k_sys, 10ms, {10, 20, 30, 40})}),
       {"1 x160", "22 x160", "33 x160", "44 x160"}},
      // The system input stalls 40 ms and then delivers its backlog: the microphone waits, and
      // every moment is heard as the sum of both.
      {"SourceLateByLessThanTheBoundIsMixed",
       merged({every_ten_ms(k_mic, 10ms, {1, 2, 3, 4, 5}),
               {{10ms, k_sys, 10},
                {50ms, k_sys, 20},
                {50ms, k_sys, 30},
                {50ms, k_sys, 40},
                {50ms, k_sys, 50}}}),
       {"1 x160", "22 x160", "33 x160", "44 x160", "55 x160"},
       30ms},
      // The system input stalls 150 ms: after the bound the microphone goes on alone, and the
      // backlog that then arrives at once belongs to time already sent: none of it is played;
      // the system input's next chunk is mixed with the present.
      {"SourceLateByMoreThanTheBoundIsDropped",
       merged(
           {every_ten_ms(k_mic, 10ms, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
            {{10ms, k_sys, 10}},
            every_ten_ms(k_sys, 160ms, {0}),
            {{160ms, k_sys, 200}, {160ms, k_sys, 300}, {160ms, k_sys, 1500}, {170ms, k_sys, 1600}},
            {{100ms, std::nullopt, 0}, {110ms, std::nullopt, 0}}}),
       {"1 x160", "2 x160", "3 x160", "4 x160", "5 x160", "6 x160", "7 x160", "8 x160", "9 x160",
        "10 x160", "11 x160", "12 x160", "13 x160", "14 x160", "15 x160", "16 x160", "1617 x160"},
       90ms},
      // The system input stops at 30 ms: the microphone is held no longer than the bound after
      // the last system chunk, then passes through again.
      {"SourceThatStopsReleasesTheOther",
       merged({every_ten_ms(k_mic, 10ms, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}),
               every_ten_ms(k_sys, 10ms, {10, 20, 30}),
               {{130ms, std::nullopt, 0}}}),
       {"1 x160", "22 x160", "33 x160", "4 x160", "5 x160", "6 x160", "7 x160", "8 x160", "9 x160",
        "10 x160", "11 x160", "12 x160", "13 x160", "14 x160"},
       90ms},
      {"SumSaturatesAtBothEnds",
       merged({every_ten_ms(k_mic, 10ms, {0, 30000, -30000, 32767, -32768}),
               every_ten_ms(k_sys, 10ms, {0, 30000, -30000, 1, -1})}),
       {"0 x160", "32767 x160", "-32768 x160", "32767 x160", "-32768 x160"}},
  };
}

class AudioMixerTest : public ::testing::TestWithParam<mix_case> {};

TEST_P(AudioMixerTest, MixesAsTheTableSays) {
  const mix_case& c = GetParam();
  const audio_mixer::time_point t0{std::chrono::hours(1)};
  audio_mixer mixer;
  std::vector<chunk> out;
  std::vector<audio_mixer::time_point> arrivals;  // of chunks held now
  std::chrono::milliseconds longest{0};
  for (const step& s : c.steps) {
    const auto now = t0 + s.at;
    const std::size_t before = out.size();
    if (s.source)
      mixer.push(*s.source, mixer_test_chunk(s.value), now, out);
    else
      mixer.poll(now, out);
    if (out.size() > before) {
      for (auto a : arrivals)
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - a));
      arrivals.clear();
    }
    if (!mixer.next_deadline())
      arrivals.clear();  // released, or superseded by a newer chunk of a backlog
    else if (s.source)
      arrivals.push_back(now);
  }
  mixer.drain(out);
  EXPECT_EQ(runs(out), c.expected);
  EXPECT_EQ(longest, c.longest_hold);
  EXPECT_FALSE(mixer.next_deadline().has_value()) << "audio still held after drain";
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioMixerTest, ::testing::ValuesIn(mix_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(AudioMixerAloneTest, OneSourceMovesTheChunkWithoutDelay) {
  audio_mixer mixer;
  std::vector<chunk> out;
  const audio_mixer::time_point t0{std::chrono::hours(1)};
  for (int i = 0; i < 3; ++i) {
    chunk bytes = mixer_test_chunk(static_cast<std::int16_t>(i));
    const auto* data = bytes.data();
    mixer.push(k_sys, std::move(bytes), t0 + i * 10ms, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().data(), data) << "the chunk was copied";
    EXPECT_FALSE(mixer.next_deadline().has_value());
    out.clear();
  }
}

TEST(AudioMixerAloneTest, NoMoreThanOneSecondPerSecondWithTwoSources) {
  audio_mixer mixer;
  std::vector<chunk> out;
  const audio_mixer::time_point t0{std::chrono::hours(1)};
  // Ten seconds of both inputs, the system input's chunks 3 ms behind the microphone's.
  for (int i = 1; i <= 1000; ++i) {
    mixer.push(k_mic, mixer_test_chunk(1), t0 + i * 10ms, out);
    mixer.push(k_sys, mixer_test_chunk(2), t0 + i * 10ms + 3ms, out);
  }
  std::size_t samples = 0;
  for (const auto& c : out)
    samples += c.size() / 2;
  EXPECT_NEAR(static_cast<double>(samples), 10.0 * audio_mixer::k_rate, 0.01 * 10 * 16000);
}

// Two inputs delivering 10 ms chunks in pairs, the second of each pair `apart` after the first:
// the sizes (in samples) of the frames that each pair after the first few releases. Within the
// alignment distance the two timelines start together, so each pair leaves as one whole chunk
// whichever input leads; further apart, the leading input's chunk releases the other's trailing
// samples on its own.
TEST(AudioMixerAloneTest, InputsDeliveringTogetherLeaveOneFramePerChunk) {
  struct pair_case {
    const char* name;
    InputKind first;
    std::chrono::microseconds apart;
    std::vector<std::size_t> frames;  // per pair
  };
  const std::vector<pair_case> cases = {
      {"same moment", k_sys, 0us, {160}},
      {"a sample apart, system first", k_sys, 70us, {160}},
      {"a sample apart, microphone first", k_mic, 70us, {160}},
      {"just under a millisecond apart", k_sys, 990us, {160}},
      {"three milliseconds apart", k_sys, 3ms, {48, 112}},
      {"three milliseconds apart, microphone first", k_mic, 3ms, {48, 112}},
  };
  const audio_mixer::time_point t0{std::chrono::hours(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InputKind second = c.first == k_mic ? k_sys : k_mic;
    audio_mixer mixer;
    std::vector<chunk> out;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 20; ++i) {
      const auto at = t0 + i * 10ms;
      out.clear();
      mixer.push(c.first, mixer_test_chunk(1), at, out);
      mixer.push(second, mixer_test_chunk(2), at + c.apart, out);
      if (i < 5)
        continue;  // both timelines set up
      sizes.clear();
      for (const auto& frame : out)
        sizes.push_back(frame.size() / 2);
      ASSERT_EQ(sizes, c.frames) << "pair " << i;
    }
  }
}

}  // namespace
}  // namespace quillora::audio
