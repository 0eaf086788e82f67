// System-audio capture against a real PulseAudio server that the test starts itself: what is
// played into the default sink ("spk", 48 kHz stereo) comes back from its monitor as 16 kHz mono.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system-audio/loopback_capture.hpp"
#include "testing/allocation_fault.hpp"
#include "testing/polling.hpp"
#include "testing/pulse_daemon.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::system_audio {
namespace {

using namespace std::chrono_literals;
using audio_engine::testing_support::samples_from_pcm16;
using audio_engine::testing_support::tone_frequency;
using quillora::testing::allocation_fault;
using quillora::testing::allocation_scope;
using quillora::testing::frozen_server;
using quillora::testing::poll_until;
using quillora::testing::pulse_daemon;
using quillora::testing::returns_within;

struct recording {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::size_t packets = 0;
  std::vector<std::string> errors;
  int stopped = 0;

  system_audio_callback callback() {
    return [this](SystemAudioEvent event) {
      std::lock_guard lock(mutex);
      if (auto* audio = std::get_if<audio_event>(&event)) {
        const auto s = samples_from_pcm16(audio->bytes);
        samples.insert(samples.end(), s.begin(), s.end());
        ++packets;
      } else if (auto* error = std::get_if<error_event>(&event)) {
        errors.push_back(error->text);
      } else {
        ++stopped;
      }
    };
  }

  // Waits until `pred` holds; it is called under the lock.
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) {
    return poll_until(limit, [&] {
      std::lock_guard lock(mutex);
      return pred();
    });
  }
};

constexpr AudioFormat k_requested{16000, 1, 16};

TEST(SystemAudioPulseTest, ToneInTheDefaultSinkComesBackAs16kMono) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  auto backend = make_platform_system_audio();
  recording rec;
  ASSERT_TRUE(backend->start(AllSystemAudio{}, k_requested, rec.callback()));
  // The null sink's monitor can take a couple of seconds before it delivers anything.
  ASSERT_TRUE(rec.wait(30s, [&] { return !rec.samples.empty(); }));
  ASSERT_TRUE(server.play_tone("spk", 440));
  std::size_t start_count;
  {
    std::lock_guard lock(rec.mutex);
    start_count = rec.samples.size();
  }
  ASSERT_TRUE(rec.wait(30s, [&] { return rec.samples.size() >= start_count + 24000; }));
  ASSERT_TRUE(backend->stop());

  std::lock_guard lock(rec.mutex);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.stopped, 1);
  const auto hz = tone_frequency(rec.samples, 16000);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 440.0, 8.8);
}

TEST(SystemAudioPulseTest, NoSoundServerFailsClearlyAndWorksOnceTheServerIsBack) {
  pulse_daemon server;  // not started
  auto backend = make_platform_system_audio();
  recording rec;
  ::testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(backend->start(AllSystemAudio{}, k_requested, rec.callback()));
  const bool failed = rec.wait(30s, [&] { return !rec.errors.empty(); });
  ASSERT_TRUE(backend->stop());  // joins the capture thread: its line is written by now
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // bounded; the text says why
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.errors,
              (std::vector<std::string>{
                  "Platform error: Default output endpoint failed: Connection refused"}));
    EXPECT_EQ(rec.stopped, 0);
  }
  EXPECT_EQ(
      err,
      "[WindowsSystemAudio] Platform error: Default output endpoint failed: Connection refused\n");

  ASSERT_TRUE(server.start());
  recording again;
  ASSERT_TRUE(backend->start(AllSystemAudio{}, k_requested, again.callback()));
  EXPECT_TRUE(again.wait(30s, [&] { return !again.samples.empty(); }));
  ASSERT_TRUE(backend->stop());
  std::lock_guard lock(again.mutex);
  EXPECT_TRUE(again.errors.empty());
}

// A hung server (stopped with SIGSTOP) takes the connection but never answers: the capture thread
// gives up when its bounded waits (2 s) run out. The standard error stream is read only once the
// stop has joined the capture thread, which writes its line after the Error event.
TEST(SystemAudioPulseTest, HungServerEndsTheCaptureWithAnErrorOnceTheWaitsRunOut) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  auto backend = make_platform_system_audio();
  recording rec;
  bool failed = false;
  std::string err;
  bool stayed_frozen = false;
  ::testing::internal::CaptureStderr();
  {
    frozen_server frozen(server);
    if (frozen.frozen() && server.frozen_now()) {
      if (backend->start(AllSystemAudio{}, k_requested, rec.callback())) {
        failed = rec.wait(60s, [&] { return !rec.errors.empty(); });
      }
      stayed_frozen = server.frozen_now();
    }
  }  // thawed here, so that the stop below returns even if the capture thread is still waiting
  const auto stopped = backend->stop();
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stayed_frozen) << "the server was not stopped throughout";
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(failed);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.errors, (std::vector<std::string>{"Platform error: Default output endpoint failed: "
                                                  "the sound server did not answer in time"}));
  EXPECT_EQ(rec.stopped, 0);
  EXPECT_EQ(err,
            "[WindowsSystemAudio] Platform error: Default output endpoint failed: the sound server "
            "did not answer in time\n");
}

TEST(SystemAudioPulseTest, CaptureStopsPromptlyWhenTheServerHangs) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  auto backend = make_platform_system_audio();
  recording rec;
  ASSERT_TRUE(backend->start(AllSystemAudio{}, k_requested, rec.callback()));
  ASSERT_TRUE(rec.wait(30s, [&] { return !rec.samples.empty(); }));
  frozen_server frozen(server);
  ASSERT_TRUE(frozen.frozen());
  ASSERT_TRUE(server.frozen_now());
  system_audio_result<void> stopped = SystemAudioError::not_running();
  EXPECT_TRUE(returns_within(server, 60s, [&] { stopped = backend->stop(); }));
  EXPECT_TRUE(stopped);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.stopped, 1);
}

TEST(SystemAudioPulseTest, ServerGoingAwayEndsTheCaptureWithAnError) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  auto backend = make_platform_system_audio();
  recording rec;
  ASSERT_TRUE(backend->start(AllSystemAudio{}, k_requested, rec.callback()));
  ASSERT_TRUE(rec.wait(30s, [&] { return !rec.samples.empty(); }));
  ::testing::internal::CaptureStderr();
  server.stop();
  const bool failed = rec.wait(30s, [&] { return !rec.errors.empty(); });
  // Failed: refused until stopped. The stop joins the capture thread, which writes its line after
  // the Error event, so the stream is read only then.
  const auto refused = backend->start(AllSystemAudio{}, k_requested, rec.callback());
  const auto stopped = backend->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(refused.error(), SystemAudioError::already_running());
  EXPECT_TRUE(stopped);
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].rfind("Platform error: ", 0), 0u) << rec.errors[0];
  EXPECT_EQ(err, "[WindowsSystemAudio] " + rec.errors[0] + "\n");
}

// The callbacks that libpulse makes on the capture's connection thread ("quillora-sys-pa") catch at
// their root. The default sink has a long name, so that the server's answers allocate. Each
// allocation there fails in turn until the fault no longer fires: the capture then ends with one
// Error event and its stderr line, or runs; it stops either way and the program goes on.
TEST(SystemAudioPulseTest, AFailingAllocationInALibpulseCallbackEndsOnlyThatCapture) {
  pulse_daemon server;
  ASSERT_TRUE(server.start());
  const std::string sink = "a_loudspeaker_with_a_name_longer_than_any_short_string";
  ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=" + sink}));
  ASSERT_TRUE(server.pactl({"set-default-sink", sink}));
  // The server's answer, then the sink's.
  const std::vector<std::string> k_texts = {
      "Platform error: Default output endpoint failed: the sound server's answer could not be read",
      "Platform error: GetMixFormat failed: the sound server's answer could not be read"};
  bool failed_once = false;
  for (std::uint64_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto backend = make_platform_system_audio();
    recording rec;
    ::testing::internal::CaptureStderr();
    allocation_fault::arm(n, allocation_scope::named_threads, "quillora-sys-pa");
    ASSERT_TRUE(backend->start(AllSystemAudio{}, k_requested, rec.callback()));
    const bool settled = rec.wait(60s, [&] { return !rec.errors.empty() || !rec.samples.empty(); });
    allocation_fault::disarm();
    ASSERT_TRUE(backend->stop());  // joins the capture thread: its line is written by now
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled);
    std::lock_guard lock(rec.mutex);
    if (rec.errors.empty()) {
      EXPECT_EQ(rec.stopped, 1);
      EXPECT_EQ(err, "");
      if (!allocation_fault::fired()) {
        EXPECT_TRUE(failed_once);  // the sweep went past every allocation of the set-up
        break;
      }
      continue;
    }
    failed_once = true;
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_NE(std::find(k_texts.begin(), k_texts.end(), rec.errors[0]), k_texts.end())
        << rec.errors[0];
    EXPECT_EQ(rec.stopped, 0);
    EXPECT_EQ(err, "[WindowsSystemAudio] " + rec.errors[0] + "\n");
  }
  EXPECT_TRUE(failed_once);
}

}  // namespace
}  // namespace quillora::system_audio
