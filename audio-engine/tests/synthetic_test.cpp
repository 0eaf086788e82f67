#include "audio-engine/synthetic.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/pcm.hpp"
#include "audio-engine/tests/support/capture_log.hpp"
#include "testing/allocation_fault.hpp"
#include "testing/polling.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::audio_engine {
namespace {

using namespace std::chrono_literals;
using quillora::testing::allocation_fault;
using quillora::testing::allocation_scope;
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
  ASSERT_TRUE(sink.wait_for(2, 10s));
  ASSERT_TRUE(source.stop());
  ASSERT_TRUE(wait_until_idle(source, 10s));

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
  // The first chunk's callback holds the worker until the test lets it go, so the stop below
  // certainly comes while the worker is still busy, however slow the machine.
  capture_log sink;
  capture_log again;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool in_callback = false;  // guarded by gate_mutex
  bool released = false;     // guarded by gate_mutex
  const auto record = sink.callback();
  SyntheticCapture source(CaptureConfig{16, 16, 1});
  ASSERT_TRUE(source.start([&](CaptureEvent event) {
    record(std::move(event));
    std::unique_lock lock(gate_mutex);
    in_callback = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return released; });
  }));
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, 10s, [&] { return in_callback; }));
  }

  const auto stopped = source.stop();
  const bool busy = source.is_running().value();
  const auto restarted = source.start(sink.callback());
  const auto stopped_again = source.stop();
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(busy);
  EXPECT_EQ(restarted.error(), CaptureError::already_running());
  EXPECT_EQ(stopped_again.error(), CaptureError::not_running());

  // The worker finishes the chunk it was in, pauses once, and ends.
  ASSERT_TRUE(wait_until_idle(source, 10s));
  EXPECT_EQ(sink.chunk_count(), 1u);

  // A new start begins a new tone from phase 0.
  ASSERT_TRUE(source.start(again.callback()));
  ASSERT_TRUE(again.wait_for(1, 10s));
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
        10s, [&] { return chunks.load() != 0; }, 1ms));
    EXPECT_GT(token.use_count(), 1);
    // Destroyed while running and in its one-second pause.
  }
  // The destructor joined the worker, which released the callback as its last step.
  EXPECT_EQ(token.use_count(), 1);
}

// Every allocation of the tone's worker in turn fails (its buffers, and the receiver's own, since
// the callback runs there): the tone ends with one Error event, the source is idle again without a
// stop, and it starts anew.
TEST(SyntheticToneTest, AFailingAllocationOnTheWorkerEndsTheToneWithOneError) {
  bool fired_once = false;
  for (std::uint64_t n = 1; n <= 200; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    capture_log sink;
    capture_log again;
    SyntheticCapture source(CaptureConfig{16, 16000, 1});  // one chunk per millisecond
    allocation_fault::arm(n, allocation_scope::named_threads, "quillora-tone");
    ASSERT_TRUE(source.start(sink.callback()));
    ASSERT_TRUE(sink.wait_for_error_or(4, 10s));
    if (!allocation_fault::fired()) {
      allocation_fault::disarm();
      ASSERT_TRUE(source.stop());
      EXPECT_EQ(sink.error_count(), 0u);
      EXPECT_TRUE(fired_once);  // the sweep went past every allocation of four chunks
      break;
    }
    fired_once = true;
    ASSERT_TRUE(wait_until_idle(source, 10s));
    {
      std::lock_guard lock(sink.mutex);
      EXPECT_EQ(sink.errors,
                (std::vector<std::string>{"Stream error: the test tone failed: out of memory"}));
      EXPECT_EQ(sink.chunks_at_first_error, sink.chunks.size());  // nothing after the error
    }
    EXPECT_EQ(source.stop().error(), CaptureError::not_running());
    ASSERT_TRUE(source.start(again.callback()));
    ASSERT_TRUE(again.wait_for(1, 10s));
    ASSERT_TRUE(source.stop());
  }
  EXPECT_FALSE(allocation_fault::fired());
}

}  // namespace
}  // namespace quillora::audio_engine
