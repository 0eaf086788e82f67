#include "audio-engine/synthetic.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/pcm.hpp"
#include "audio-engine/tests/support/capture_log.hpp"
#include "audio-engine/tests/support/signal_analysis.hpp"
#include "testing/polling.hpp"

namespace quillora::audio_engine {
namespace {

using namespace std::chrono_literals;
using quillora::testing::poll_until;
using testing_support::capture_log;
using testing_support::samples_from_pcm16;

std::vector<std::int16_t> tone_samples(std::uint64_t count, std::uint32_t rate, float& phase) {
  std::vector<std::int16_t> out;
  for (float s : generate_sine(count, rate, phase)) {
    out.push_back(i16_from_f32_tone(s));
  }
  return out;
}

bool wait_until_idle(SyntheticCapture& source, std::chrono::milliseconds limit) {
  return poll_until(
      limit, [&] { return !source.is_running().value(); }, 5ms);
}

TEST(SyntheticToneTest, GeneratedSamplesMatchTheReferenceValues) {
  float phase = 0.0f;
  const auto first = tone_samples(4096, 16000, phase);
  ASSERT_EQ(first.size(), 4096u);
  EXPECT_EQ(std::vector<std::int16_t>(first.begin(), first.begin() + 6),
            (std::vector<std::int16_t>{0, 2816, 5549, 8117, 10443, 12458}));
  EXPECT_EQ(*std::max_element(first.begin(), first.end()), 16383);
  EXPECT_EQ(*std::min_element(first.begin(), first.end()), -16383);
  // The second chunk continues from the carried phase without a jump.
  const auto second = tone_samples(4096, 16000, phase);
  EXPECT_EQ(second.front(), -12625);
  EXPECT_GT(phase, 0.0f);
  EXPECT_LE(phase, 6.2831855f);
}

TEST(SyntheticToneTest, PauseIsTheChunkDurationTruncatedToMilliseconds) {
  struct pace_case {
    std::uint64_t frames;
    std::uint32_t rate;
    std::chrono::milliseconds pause;
  };
  const std::vector<pace_case> cases = {{4096, 16000, 256ms}, {160, 16000, 10ms},
                                        {1000, 44100, 22ms},  {1, 3, 333ms},
                                        {0, 16000, 0ms},      {16, 16, 1000ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_duration(c.frames, c.rate), c.pause) << c.frames << "/" << c.rate;
  }
}

TEST(SyntheticToneTest, DeliversMonoChunksOfTheConfiguredSizeContinuingTheSine) {
  capture_log sink;
  SyntheticCapture source(CaptureConfig{4096, 16000, 1});
  EXPECT_EQ(source.sample_rate(), 16000u);
  EXPECT_EQ(source.config(), (CaptureConfig{4096, 16000, 1}));
  ASSERT_TRUE(source.start(sink.callback()));
  EXPECT_TRUE(source.is_running().value());
  ASSERT_TRUE(sink.wait_for(2, 3s));
  ASSERT_TRUE(source.stop());
  ASSERT_TRUE(wait_until_idle(source, 3s));

  std::lock_guard lock(sink.mutex);
  for (const auto& chunk : sink.chunks) {
    EXPECT_EQ(chunk.bytes.size(), 8192u);
    EXPECT_EQ(chunk.sample_rate, 16000u);
    EXPECT_EQ(chunk.channels, 1u);
  }
  const auto first = samples_from_pcm16(sink.chunks[0].bytes);
  const auto second = samples_from_pcm16(sink.chunks[1].bytes);
  EXPECT_EQ(std::vector<std::int16_t>(first.begin(), first.begin() + 6),
            (std::vector<std::int16_t>{0, 2816, 5549, 8117, 10443, 12458}));
  EXPECT_EQ(second.front(), -12625);
  EXPECT_TRUE(sink.errors.empty());
}

TEST(SyntheticToneTest, StopReturnsAtOnceAndTheSourceStaysBusyUntilTheWorkerEnds) {
  // One 16-sample chunk per second: after the first chunk the worker is in its pause.
  capture_log sink;
  capture_log again;
  SyntheticCapture source(CaptureConfig{16, 16, 1});
  ASSERT_TRUE(source.start(sink.callback()));
  ASSERT_TRUE(sink.wait_for(1, 3s));

  ASSERT_TRUE(source.stop());
  EXPECT_TRUE(source.is_running().value());
  EXPECT_EQ(source.start(sink.callback()).error(), CaptureError::already_running());
  EXPECT_EQ(source.stop().error(), CaptureError::not_running());

  ASSERT_TRUE(wait_until_idle(source, 3s));
  // At most the chunk already begun before the stop follows it.
  EXPECT_LE(sink.chunk_count(), 2u);

  // A new start begins a new tone from phase 0.
  ASSERT_TRUE(source.start(again.callback()));
  ASSERT_TRUE(again.wait_for(1, 3s));
  {
    std::lock_guard lock(again.mutex);
    EXPECT_EQ(samples_from_pcm16(again.chunks[0].bytes).front(), 0);
  }
  ASSERT_TRUE(source.stop());
}

TEST(SyntheticToneTest, RefusalsReleaseTheCallbackWithoutCallingIt) {
  // The sink outlives the source, whose destructor joins the worker that writes into it.
  capture_log sink;
  SyntheticCapture source(CaptureConfig{16, 16, 1});
  EXPECT_EQ(source.stop().error(), CaptureError::not_running());
  EXPECT_EQ(source.stop().error().text(), "Capture not running");

  ASSERT_TRUE(source.start(sink.callback()));
  auto token = std::make_shared<int>(0);
  bool called = false;
  const auto refused = source.start([token, &called](CaptureEvent) { called = true; });
  EXPECT_EQ(refused.error(), CaptureError::already_running());
  EXPECT_EQ(refused.error().text(), "Capture already running");
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(called);
  ASSERT_TRUE(source.stop());
}

TEST(SyntheticToneTest, DestructionEndsTheWorkerAndReleasesTheCallback) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> chunks{0};
  {
    SyntheticCapture source(CaptureConfig{16, 16, 1});
    ASSERT_TRUE(source.start([token, &chunks](CaptureEvent) { ++chunks; }));
    ASSERT_TRUE(poll_until(
        3s, [&] { return chunks.load() != 0; }, 1ms));
    EXPECT_GT(token.use_count(), 1);
    // Destroyed while running and in its one-second pause.
  }
  EXPECT_EQ(token.use_count(), 1);
  const int seen = chunks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(chunks.load(), seen);
}

}  // namespace
}  // namespace quillora::audio_engine
