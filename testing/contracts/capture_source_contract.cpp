// The behaviour every capture source must share, as audio-engine/capture_source.hpp states it.
// Instantiated once per source: the synthetic tone (audio-engine/tests/synthetic_contract_test.cpp)
// and the PulseAudio microphone (audio-engine/tests/microphone_pulse_contract_test.cpp).
#include "testing/contracts/capture_source_contract.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

#include "testing/contracts/capture_recorder.hpp"

namespace quillora::testing {

namespace {

using namespace std::chrono_literals;
using audio_engine::AudioChunk;
using audio_engine::capture_error_event;
using audio_engine::CaptureError;
using audio_engine::CaptureEvent;
using recorder = capture_recorder<CaptureEvent>;

// The first chunk of a real device may take a while on a loaded CI machine.
constexpr auto k_first_audio = 20000ms;
// Every stop path of the program has a deadline: a session stops within three seconds, and the
// capture's stop is one step of it.
constexpr auto k_stop_limit = 3000ms;
// Scheduling slack on top of a source's own settle time.
constexpr auto k_slack = 1000ms;

// Error events share the vector with the chunks, so its size would overcount: two chunks and one
// error give 2 here, not 3.
std::size_t chunk_count(const std::vector<CaptureEvent>& events) {
  std::size_t n = 0;
  for (const auto& event : events) {
    n += std::holds_alternative<AudioChunk>(event) ? 1 : 0;
  }
  return n;
}

// The returned test keeps `n` by value, so it may outlive this call, and wait_for runs it under
// the recorder's lock. A count above `n` passes too, since several chunks may arrive between two
// polls.
auto at_least_chunks(std::size_t n) {
  return [n](const std::vector<CaptureEvent>& events) {
    return chunk_count(events) >= n;
  };
}

// Each chunk as the interface states it: mono signed 16-bit, 2 bytes per sample, at the rate the
// source reports.
void expect_well_formed(const std::vector<CaptureEvent>& events, std::uint32_t rate) {
  for (const auto& event : events) {
    // An error event fails the case and is skipped, because std::get<AudioChunk> below would throw
    // on it.
    if (const auto* error = std::get_if<capture_error_event>(&event)) {
      ADD_FAILURE() << "capture error: " << error->text;
      continue;
    }
    const auto& chunk = std::get<AudioChunk>(event);
    EXPECT_FALSE(chunk.bytes.empty());
    EXPECT_EQ(chunk.bytes.size() % 2, 0u) << "16-bit samples are 2 bytes each";
    EXPECT_EQ(chunk.channels, 1u);
    EXPECT_EQ(chunk.sample_rate, rate);
  }
}

}  // namespace

void CaptureSourceContract::make_source(bool with_device) {
  // An empty std::function stands for a source that needs no set-up, and calling it would throw.
  // The environment is made before the source, and the fixture declares the two members in the
  // same order, so the source is destroyed first and never outlives what it depends on.
  if (GetParam().environment) {
    m_environment = GetParam().environment(with_device);
  }
  m_source = GetParam().make();
  ASSERT_NE(m_source, nullptr);
}

TEST_P(CaptureSourceContract, DeliversMonoSixteenBitChunksAtItsRateOnAThreadOfItsOwn) {
  make_source();
  recorder rec;
  ASSERT_TRUE(m_source->start(rec.callback()));
  EXPECT_EQ(m_source->is_running().value(), true);
  // Waiting for two chunks shows that delivery goes on after the first one.
  ASSERT_TRUE(rec.wait_for(k_first_audio, at_least_chunks(2))) << "no audio";
  ASSERT_TRUE(m_source->stop());

  const auto rate = m_source->sample_rate();
  EXPECT_GT(rate, 0u);
  expect_well_formed(rec.events(), rate);
  EXPECT_FALSE(rec.threads().contains(std::this_thread::get_id()))
      << "the callback runs on the source's own capture threads";
}

TEST_P(CaptureSourceContract, AStartedSourceRefusesASecondStartAndReleasesThatCallbackUncalled) {
  make_source();
  recorder first;
  recorder second;
  ASSERT_TRUE(m_source->start(first.callback()));
  const auto again = m_source->start(second.callback());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().which(), CaptureError::kind::already_running);
  EXPECT_EQ(again.error().text(), "Capture already running");
  // The recorder itself holds a weak token, so this turns true when the refused start has dropped
  // every copy of the callback. It is asked once, without polling: the source must have let go by
  // the time start() returns.
  EXPECT_TRUE(second.released());
  EXPECT_TRUE(second.events().empty());
  // The refusal leaves the running capture alone.
  EXPECT_EQ(m_source->is_running().value(), true);
  // A fixed count could be met by chunks recorded before the refusal. With 5 recorded by now, the
  // wait below asks for a 6th, which has to arrive after the second start was refused.
  const auto before = chunk_count(first.events());
  EXPECT_TRUE(first.wait_for(k_first_audio, at_least_chunks(before + 1)));
  ASSERT_TRUE(m_source->stop());
}

TEST_P(CaptureSourceContract, StopWithoutAStartIsNotRunning) {
  make_source();
  EXPECT_EQ(m_source->is_running().value(), false);
  const auto stopped = m_source->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().which(), CaptureError::kind::not_running);
  EXPECT_EQ(stopped.error().text(), "Capture not running");
}

TEST_P(CaptureSourceContract, AfterStopTheSourceEndsWithinItsBoundAndLetsGoOfItsCallback) {
  make_source();
  recorder rec;
  ASSERT_TRUE(m_source->start(rec.callback()));
  ASSERT_TRUE(rec.wait_for(k_first_audio, at_least_chunks(1)));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_source->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, k_stop_limit) << "stop has a deadline";

  // The bound depends on the source. With a settle time of 200 ms the poll allows 1200 ms for the
  // capture to end; with zero there is no polling, and both checks must hold as soon as stop() has
  // returned.
  const auto settle = GetParam().settle;
  if (settle == 0ms) {
    // Its stop waits for the capture: once it returns nothing runs and nothing can deliver.
    EXPECT_EQ(m_source->is_running().value(), false);
    EXPECT_TRUE(rec.released());
  } else {
    EXPECT_TRUE(poll_until(settle + k_slack, [&] { return !m_source->is_running().value(); }))
        << "still running " << (settle + k_slack).count() << " ms after stop";
    // Released once the capture ended: a callback nothing holds is called no more.
    EXPECT_TRUE(poll_until(k_slack, [&] { return rec.released(); }));
  }
  const auto stopped_again = m_source->stop();
  ASSERT_FALSE(stopped_again);
  EXPECT_EQ(stopped_again.error().which(), CaptureError::kind::not_running);
  expect_well_formed(rec.events(), m_source->sample_rate());
}

TEST_P(CaptureSourceContract, AStoppedSourceStartsAgain) {
  make_source();
  recorder first;
  ASSERT_TRUE(m_source->start(first.callback()));
  ASSERT_TRUE(first.wait_for(k_first_audio, at_least_chunks(1)));
  ASSERT_TRUE(m_source->stop());
  // The restart waits until the first capture has ended and has dropped its callback. A settle
  // time of zero still leaves k_slack for this.
  ASSERT_TRUE(poll_until(GetParam().settle + k_slack,
                         [&] { return !m_source->is_running().value() && first.released(); }));

  // A new recorder starts with no chunks, so audio from the first run cannot satisfy the wait.
  recorder second;
  ASSERT_TRUE(m_source->start(second.callback()));
  ASSERT_TRUE(second.wait_for(k_first_audio, at_least_chunks(1))) << "no audio after a restart";
  ASSERT_TRUE(m_source->stop());
  expect_well_formed(second.events(), m_source->sample_rate());
}

TEST_P(CaptureSourceContract, AMissingDeviceIsAnErrorValueAndTheCallbackIsReleasedUncalled) {
  if (!GetParam().has_device) {
    GTEST_SKIP() << "a source without a device";
  }
  // Only the environment is told to leave the device out. The source is made as usual, so the
  // missing device has to show up as the result of start().
  make_source(false);
  recorder rec;
  const auto started = m_source->start(rec.callback());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().which(), CaptureError::kind::device_not_found);
  EXPECT_TRUE(started.error().text().starts_with("Device not found: ")) << started.error().text();
  EXPECT_TRUE(rec.released());
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(m_source->is_running().value(), false);
  EXPECT_EQ(m_source->stop().error().which(), CaptureError::kind::not_running);
}

TEST_P(CaptureSourceContract, OneThreadMayStopAndStartItWhileAnotherAsksWhetherItRuns) {
  make_source();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread asker([&] {
    while (!done) {
      // This asks whether the call gave a value at all. A result that holds false is a good answer
      // and does not count as a failure.
      if (!m_source->is_running()) {
        ++failures;
      }
      (void)m_source->sample_rate();
      (void)m_source->config();
    }
  });
  // The rounds report by return value because a failed ASSERT would leave the test while `asker`
  // is still joinable, and destroying a joinable std::thread terminates the program.
  const auto rounds = [&] {
    recorder rec;
    for (int round = 0; round < 2; ++round) {
      // Both rounds share one recorder, so each asks for a chunk beyond those it already has: if
      // the first round left 3, the second waits for 4.
      const auto before = chunk_count(rec.events());
      if (!m_source->start(rec.callback()) ||
          !rec.wait_for(k_first_audio, at_least_chunks(before + 1)) || !m_source->stop()) {
        return false;
      }
      if (!poll_until(GetParam().settle + k_slack,
                      [&] { return !m_source->is_running().value(); })) {
        return false;
      }
    }
    return true;
  };
  const bool went = rounds();
  // Set before the join, and whether or not the rounds succeeded, since the asking thread loops
  // until it sees this.
  done = true;
  asker.join();
  EXPECT_TRUE(went) << "a round of start, audio, stop and end did not complete";
  EXPECT_EQ(failures, 0);
}

}  // namespace quillora::testing
