// The microphone against a real PulseAudio server that the test starts itself: the default source
// is the monitor of the null sink "micfeed" (48 kHz stereo), into which the test plays tones.

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/capture.hpp"
#include "audio-engine/tests/support/capture_log.hpp"
#include "testing/allocation_fault.hpp"
#include "testing/polling.hpp"
#include "testing/pulse_daemon.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::audio_engine {
namespace {

using namespace std::chrono_literals;
using quillora::testing::allocation_fault;
using quillora::testing::allocation_scope;
using quillora::testing::frozen_server;
using quillora::testing::poll_until;
using quillora::testing::pulse_daemon;
using quillora::testing::returns_within;
using testing_support::capture_log;
using testing_support::tone_frequency;

TEST(MicrophonePulseTest, CapturesTheDefaultSourceAtItsOwnRate) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  EXPECT_EQ(mic.sample_rate(), 48000u);
  ASSERT_TRUE(rec.wait_for_more_samples(1, 30s));
  ASSERT_TRUE(server.play_tone("micfeed", 1000));
  ASSERT_TRUE(rec.wait_for_more_samples(48000, 30s));
  ASSERT_TRUE(mic.stop());
  EXPECT_EQ(mic.sample_rate(), 48000u);

  const auto samples = rec.samples();
  std::lock_guard lock(rec.mutex);
  ASSERT_FALSE(rec.chunks.empty());
  for (const auto& chunk : rec.chunks) {
    ASSERT_EQ(chunk.sample_rate, 48000u);
  }
  const auto hz = tone_frequency(samples, 48000);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 1000.0, 20.0);
  EXPECT_TRUE(rec.errors.empty());
}

TEST(MicrophonePulseTest, NoSoundServerIsDeviceNotFoundUntilTheServerIsBack) {
  pulse_daemon server;  // not started: nothing listens on the socket
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  const auto t0 = std::chrono::steady_clock::now();
  const auto failed = mic.start(rec.callback());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // bounded; the text says why it failed
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Device not found: default input device");
  EXPECT_FALSE(mic.is_running().value());

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(mic.start(rec.callback()));
  EXPECT_EQ(mic.sample_rate(), 48000u);
  ASSERT_TRUE(mic.stop());
}

TEST(MicrophonePulseTest, ServerGoingAwayIsAStreamErrorAndStopStillReturns) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  server.stop();
  ASSERT_TRUE(rec.wait_for_error_or(std::numeric_limits<std::size_t>::max(), 30s));
  ASSERT_EQ(rec.error_count(), 1u);
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.errors[0],
              "The requested device is no longer available. For example, it has been unplugged.");
  }
  EXPECT_TRUE(mic.is_running().value());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(mic.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// A hung server (stopped with SIGSTOP) takes the connection but never answers: the start gives
// up when its bounded waits (2 s) run out. The kernel must show the server stopped before and after
// the start; otherwise an answer would not be the product's fault. The limit is generous, since
// `returns_within` thaws the server when it runs out.
TEST(MicrophonePulseTest, HungServerIsDeviceNotFoundOnceTheWaitsRunOut) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  frozen_server frozen(server);
  ASSERT_TRUE(frozen.frozen());
  ASSERT_TRUE(server.frozen_now());
  capture_result<void> started;
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(returns_within(
      server, 60s, [&] { started = mic.start(rec.callback()); }, &took));
  ASSERT_TRUE(server.frozen_now()) << "the server went on during the start";
  EXPECT_GE(took, 1s);  // it waited for the server rather than failing at once
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Device not found: default input device");
  EXPECT_FALSE(mic.is_running().value());
}

TEST(MicrophonePulseTest, CaptureStopsPromptlyWhenTheServerHangs) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  ASSERT_TRUE(rec.wait_for_more_samples(1, 30s));
  frozen_server frozen(server);
  ASSERT_TRUE(frozen.frozen());
  ASSERT_TRUE(server.frozen_now());
  capture_result<void> stopped = CaptureError::not_running();
  EXPECT_TRUE(returns_within(server, 60s, [&] { stopped = mic.stop(); }));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(mic.is_running().value());
}

TEST(MicrophonePulseTest, FloatSourceIsOpenedInItsOwnFormat) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=floatmic",
                            "format=float32le", "rate=44100", "channels=1"}));
  ASSERT_TRUE(server.pactl({"set-default-source", "floatmic.monitor"}));
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  EXPECT_EQ(mic.sample_rate(), 44100u);
  ASSERT_TRUE(rec.wait_for_more_samples(1, 30s));
  ASSERT_TRUE(server.play_tone("floatmic", 440));
  ASSERT_TRUE(rec.wait_for_more_samples(44100, 30s));
  ASSERT_TRUE(mic.stop());
  const auto hz = tone_frequency(rec.samples(), 44100);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 440.0, 8.8);
}

// The callbacks that libpulse makes on the connection's loop thread ("quillora-mic-pa") catch at
// their root. The default source has a long name, so that the server's answers allocate. Each of
// the first allocations there fails in turn, from the start's queries into the read callback: the
// start then fails as "no device", or the running capture's delivery ends with one error; the
// source stops either way and the program goes on.
TEST(MicrophonePulseTest, AFailingAllocationInALibpulseCallbackEndsOnlyThatCapture) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  const std::string sink = "a_microphone_feed_with_a_name_longer_than_any_short_string";
  ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=" + sink}));
  ASSERT_TRUE(server.pactl({"set-default-source", sink + ".monitor"}));
  const std::vector<std::string> read_failures = {
      "Microphone capture failed: out of memory",
      "A backend-specific error has occurred: reading the stream failed"};
  bool start_failed = false;
  bool capture_failed = false;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
    capture_log rec;
    allocation_fault::arm(n, allocation_scope::named_threads, "quillora-mic-pa");
    const auto started = mic.start(rec.callback());
    if (!started) {
      allocation_fault::disarm();
      EXPECT_TRUE(allocation_fault::fired());
      EXPECT_EQ(started.error().text(), "Device not found: default input device");
      start_failed = true;
      continue;
    }
    // The monitor delivers silence all the time: the fault fires in the read path.
    const bool ended = rec.wait_for_error_or(std::numeric_limits<std::size_t>::max(), 60s);
    allocation_fault::disarm();
    ASSERT_TRUE(mic.stop());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(allocation_fault::fired());
    std::lock_guard lock(rec.mutex);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_NE(std::find(read_failures.begin(), read_failures.end(), rec.errors[0]),
              read_failures.end())
        << rec.errors[0];
    EXPECT_EQ(rec.chunks_at_first_error, rec.chunks.size());  // nothing after the error
    capture_failed = true;
  }
  EXPECT_TRUE(start_failed);
  EXPECT_TRUE(capture_failed);

  // The layer still works.
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  EXPECT_TRUE(rec.wait_for_more_samples(1, 30s));
  ASSERT_TRUE(mic.stop());
}

}  // namespace
}  // namespace quillora::audio_engine
