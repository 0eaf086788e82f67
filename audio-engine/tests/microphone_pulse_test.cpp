// The microphone against a real PulseAudio server that the test starts itself: the default source
// is the monitor of the null sink "micfeed" (48 kHz stereo), into which the test plays tones.

#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/capture.hpp"
#include "audio-engine/tests/support/capture_log.hpp"
#include "audio-engine/tests/support/signal_analysis.hpp"
#include "testing/polling.hpp"
#include "testing/pulse_daemon.hpp"

namespace quillora::audio_engine {
namespace {

using namespace std::chrono_literals;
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
  ASSERT_TRUE(rec.wait_for_more_samples(1, 8s));
  ASSERT_GT(server.play_tone("micfeed", 1000.0, 3.0), 0);
  ASSERT_TRUE(rec.wait_for_more_samples(48000, 8s));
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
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
  poll_until(
      3s, [&] { return rec.error_count() != 0; }, 10ms);
  ASSERT_EQ(rec.error_count(), 1u);
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.errors[0],
              "The requested device is no longer available. For example, it has been unplugged.");
  }
  EXPECT_TRUE(mic.is_running().value());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(mic.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A hung server (stopped with SIGSTOP) takes the connection but never answers: the start gives
// up when its bounded waits (2 s) run out, and a running capture still stops.
TEST(MicrophonePulseTest, HungServerIsDeviceNotFoundOnceTheWaitsRunOut) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  capture_log rec;
  frozen_server frozen(server);
  ASSERT_TRUE(frozen.frozen());
  capture_result<void> started;
  std::chrono::steady_clock::duration took{};
  EXPECT_TRUE(returns_within(
      server, 5s, [&] { started = mic.start(rec.callback()); }, &took));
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
  ASSERT_TRUE(rec.wait_for_more_samples(1, 8s));
  frozen_server frozen(server);
  ASSERT_TRUE(frozen.frozen());
  capture_result<void> stopped = CaptureError::not_running();
  EXPECT_TRUE(returns_within(server, 5s, [&] { stopped = mic.stop(); }));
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
  ASSERT_TRUE(rec.wait_for_more_samples(1, 8s));
  ASSERT_GT(server.play_tone("floatmic", 440.0, 3.0), 0);
  ASSERT_TRUE(rec.wait_for_more_samples(44100, 8s));
  ASSERT_TRUE(mic.stop());
  const auto hz = tone_frequency(rec.samples(), 44100);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 440.0, 8.8);
}

}  // namespace
}  // namespace quillora::audio_engine
