// The microphone against a real PulseAudio server that the test starts itself: the default source
// is the monitor of the null sink "micfeed" (48 kHz stereo), into which the test plays tones.

#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/capture.hpp"
#include "audio-engine/tests/support/polling.hpp"
#include "audio-engine/tests/support/pulse_daemon.hpp"
#include "audio-engine/tests/support/signal_analysis.hpp"

namespace quillora::audio_engine {
namespace {

using namespace std::chrono_literals;
using test_support::poll_until;
using test_support::pulse_daemon;
using test_support::samples_from_pcm16;
using test_support::tone_frequency;

struct recording {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::vector<std::uint32_t> rates;
  std::vector<std::string> errors;

  capture_callback callback() {
    return [this](CaptureEvent event) {
      std::lock_guard lock(mutex);
      if (auto* chunk = std::get_if<AudioChunk>(&event)) {
        const auto s = samples_from_pcm16(chunk->bytes);
        samples.insert(samples.end(), s.begin(), s.end());
        rates.push_back(chunk->sample_rate);
      } else {
        errors.push_back(std::get<capture_error_event>(event).text);
      }
    };
  }

  std::size_t sample_count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }

  // Waits until `count` more samples than now have arrived (the null sink's monitor may take a
  // couple of seconds to start delivering).
  bool wait_for_more(std::size_t count, std::chrono::milliseconds limit) {
    const std::size_t target = sample_count() + count;
    return poll_until(limit, [&] { return sample_count() >= target; });
  }

  std::size_t error_count() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

TEST(microphone_pulse, captures_the_default_source_at_its_own_rate) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  recording rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  EXPECT_EQ(mic.sample_rate(), 48000u);
  ASSERT_TRUE(rec.wait_for_more(1, 8s));
  ASSERT_GT(server.play_tone("micfeed", 1000.0, 3.0), 0);
  ASSERT_TRUE(rec.wait_for_more(48000, 8s));
  ASSERT_TRUE(mic.stop());
  EXPECT_EQ(mic.sample_rate(), 48000u);

  std::lock_guard lock(rec.mutex);
  ASSERT_FALSE(rec.rates.empty());
  for (auto rate : rec.rates) {
    ASSERT_EQ(rate, 48000u);
  }
  const auto hz = tone_frequency(rec.samples, 48000);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 1000.0, 20.0);
  EXPECT_TRUE(rec.errors.empty());
}

TEST(microphone_pulse, no_sound_server_is_device_not_found_until_the_server_is_back) {
  pulse_daemon server;  // not started: nothing listens on the socket
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  recording rec;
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

TEST(microphone_pulse, server_going_away_is_a_stream_error_and_stop_still_returns) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  recording rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  server.stop();
  poll_until(3s, [&] { return rec.error_count() != 0; }, 10ms);
  ASSERT_EQ(rec.error_count(), 1u);
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.errors[0], "The requested device is no longer available. For example, it has been unplugged.");
  }
  EXPECT_TRUE(mic.is_running().value());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(mic.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(microphone_pulse, float_source_is_opened_in_its_own_format) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=floatmic", "format=float32le", "rate=44100",
                            "channels=1"}));
  ASSERT_TRUE(server.pactl({"set-default-source", "floatmic.monitor"}));
  MicrophoneCapture mic(CaptureConfig{4096, 16000, 1});
  recording rec;
  ASSERT_TRUE(mic.start(rec.callback()));
  EXPECT_EQ(mic.sample_rate(), 44100u);
  ASSERT_TRUE(rec.wait_for_more(1, 8s));
  ASSERT_GT(server.play_tone("floatmic", 440.0, 3.0), 0);
  ASSERT_TRUE(rec.wait_for_more(44100, 8s));
  ASSERT_TRUE(mic.stop());
  std::lock_guard lock(rec.mutex);
  const auto hz = tone_frequency(rec.samples, 44100);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 440.0, 8.8);
}

}  // namespace
}  // namespace quillora::audio_engine
