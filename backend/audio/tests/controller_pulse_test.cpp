// The controller over the real capture sources and a PulseAudio server that the test starts
// itself: microphone (the "micfeed" monitor, 48 kHz) and system audio (the "spk" monitor) reach
// the router as 16 kHz chunks, and a missing server is reported the way a user meets it.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/audio/controller.hpp"
#include "testing/audio_test_support.hpp"
#include "testing/polling.hpp"
#include "testing/pulse_daemon.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
using audio_engine::testing_support::samples_from_pcm16;
using audio_engine::testing_support::tone_frequency;
using quillora::testing::poll_until;
using quillora::testing::pulse_daemon;

// The audio feed's stand-in: drains the router on a run-time thread, per input.
class router_reader {
 public:
  // Spawns the coroutine before the thread starts, so that run() finds work and does not return at
  // once. The coroutine holds `this`, so the reader must stay in place until the thread is joined.
  explicit router_reader(AudioRouter router) : m_router(std::move(router)) {
    m_done = boost::asio::co_spawn(
        m_io,
        [this]() -> boost::asio::awaitable<void> {
          // The loop ends when the router is closed and drained. The lock is taken after the wait
          // and released before the next one, so it is never held while the coroutine is
          // suspended.
          while (auto chunk = co_await m_router.recv()) {
            std::lock_guard lock(m_mutex);
            auto& samples = chunk->source == InputKind::microphone ? m_microphone : m_system;
            const auto s = samples_from_pcm16(chunk->bytes);
            samples.insert(samples.end(), s.begin(), s.end());
            m_rates.push_back(chunk->sample_rate);
          }
        },
        boost::asio::use_future);
    m_thread = std::thread([this] { m_io.run(); });
  }

  // Closing makes recv() yield nothing, which ends the coroutine and lets run() return; without it
  // the join would wait forever. The queue is shared, so it is closed for the test's own handle
  // too.
  ~router_reader() {
    m_router.close();
    m_thread.join();
  }

  std::size_t count(InputKind kind) {
    std::lock_guard lock(m_mutex);
    return (kind == InputKind::microphone ? m_microphone : m_system).size();
  }

  // Counts from the samples present at the call: with 5000 already there and n = 24000, the target
  // is 29000. The lock is taken anew for each check, so the reader thread can append in between.
  bool wait_for_more(InputKind kind, std::size_t n, std::chrono::milliseconds limit) {
    const auto target = count(kind) + n;
    return poll_until(limit, [&] { return count(kind) >= target; });
  }

  // Hands out a copy, so the caller can analyse it while the reader thread goes on appending.
  std::vector<std::int16_t> samples(InputKind kind) {
    std::lock_guard lock(m_mutex);
    return kind == InputKind::microphone ? m_microphone : m_system;
  }

  std::vector<std::uint32_t> rates() {
    std::lock_guard lock(m_mutex);
    return m_rates;
  }

 private:
  AudioRouter m_router;
  boost::asio::io_context m_io;
  std::future<void> m_done;
  std::thread m_thread;
  // Guards the two sample vectors and m_rates, which the reader thread fills and the test thread
  // reads.
  std::mutex m_mutex;
  std::vector<std::int16_t> m_microphone;
  std::vector<std::int16_t> m_system;
  std::vector<std::uint32_t> m_rates;
};

TEST(ControllerPulseTest, MicrophoneAndSystemAudioShareTheRouterAt16k) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  AudioRouter router(128);
  AudioController controller(router);
  router_reader reader(router);

  const auto rate = controller.start_microphone();
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_EQ(*rate, 48000u);  // the microphone itself reports the device's rate
  EXPECT_EQ(controller.microphone_sample_rate(), 48000u);
  ASSERT_TRUE(controller.start_system_audio(std::nullopt));

  // A first chunk from each input shows that both captures deliver before the tones begin, so no
  // tone is spent on a capture that is still starting.
  ASSERT_TRUE(reader.wait_for_more(InputKind::microphone, 1, 30s));
  ASSERT_TRUE(reader.wait_for_more(InputKind::system, 1, 30s));
  ASSERT_TRUE(server.play_tone("micfeed", 1000));
  ASSERT_TRUE(server.play_tone("spk", 440));
  // 24000 samples are 1.5 seconds at 16 kHz, enough signal to measure a frequency on.
  EXPECT_TRUE(reader.wait_for_more(InputKind::microphone, 24000, 30s));
  EXPECT_TRUE(reader.wait_for_more(InputKind::system, 24000, 30s));

  ASSERT_TRUE(controller.stop_microphone());
  ASSERT_TRUE(controller.stop_system_audio());

  for (auto r : reader.rates()) {
    ASSERT_EQ(r, 16000u);
  }
  // Measuring against 16000 also checks the conversion: samples left at 48 kHz but read as 16 kHz
  // would show the 1000 Hz tone at about 333 Hz. Both tolerances are 2 percent.
  const auto mic_hz = tone_frequency(reader.samples(InputKind::microphone), 16000);
  ASSERT_TRUE(mic_hz.has_value());
  EXPECT_NEAR(*mic_hz, 1000.0, 20.0);
  const auto system_hz = tone_frequency(reader.samples(InputKind::system), 16000);
  ASSERT_TRUE(system_hz.has_value());
  EXPECT_NEAR(*system_hz, 440.0, 8.8);
}

TEST(ControllerPulseTest, WithoutASoundServerBothInputsFailClearlyAndStartOnceItIsBack) {
  pulse_daemon server;  // not started yet
  AudioRouter router(128);
  AudioController controller(router);
  // Subscribed before the first start, so that the microphone's error is not missed.
  auto errors = controller.subscribe_errors();

  const auto t0 = std::chrono::steady_clock::now();
  const auto mic = controller.start_microphone();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().which(), audio_engine::CaptureError::kind::device_not_found);
  EXPECT_EQ(mic.error().text(), "Device not found: default input device");
  EXPECT_FALSE(controller.microphone_active());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      controller.start_system_audio(std::nullopt));  // the failure arrives from the capture thread
  std::vector<AppError> sent;
  // take_errors() removes what it reads, so each round adds to `sent`; the two errors may arrive
  // in different rounds. A timeout shows up in the size check below.
  poll_until(30s, [&] {
    auto more = testing_support::take_errors(errors);
    sent.insert(sent.end(), more.begin(), more.end());
    return sent.size() >= 2;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // bounded; the texts say why
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, "microphone_start_failed");
  EXPECT_EQ(sent[0].message, "Device not found: default input device");
  EXPECT_EQ(sent[1].code, "system_audio_capture_failed");
  EXPECT_EQ(sent[1].message, "Platform error: Default output endpoint failed: Connection refused");
  // After the failure the input is no longer running but still counts as active, so the two
  // queries are not interchangeable.
  EXPECT_FALSE(controller.system_audio_running());
  EXPECT_TRUE(controller.system_audio_active());
  ASSERT_TRUE(controller.stop_system_audio());
  // The stop joined the capture thread, which writes its line after the Error event.
  (void)::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(server.start());
  const auto rate = controller.start_microphone();
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_EQ(*rate, 48000u);
  ASSERT_TRUE(controller.start_system_audio(std::nullopt));
  // Created only now, so chunks captured since the restart wait in the router, which holds up to
  // 128 before dropping the oldest.
  router_reader reader(router);
  // A successful start does not prove that system audio works, as the failed attempt above showed;
  // a delivered chunk does, so it is awaited before the running state is checked.
  EXPECT_TRUE(reader.wait_for_more(InputKind::system, 1, 30s));
  EXPECT_TRUE(controller.system_audio_running());
  ASSERT_TRUE(controller.stop_system_audio());
  ASSERT_TRUE(controller.stop_microphone());
  // The two earlier errors were already taken out, so an error found here would come from the
  // stops or the second start.
  EXPECT_TRUE(testing_support::take_errors(errors).empty());
}

}  // namespace
}  // namespace quillora::audio
