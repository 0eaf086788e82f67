// The behaviour every system-audio back end must share, as system-audio/system_audio_backend.hpp
// states it. Instantiated once per back end: the PulseAudio monitor
// (system-audio/tests/system_audio_pulse_contract_test.cpp).
#include "testing/contracts/system_audio_contract.hpp"

#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include "testing/contracts/capture_recorder.hpp"

namespace quillora::testing {

namespace {

using namespace std::chrono_literals;
using system_audio::AllSystemAudio;
using system_audio::audio_event;
using system_audio::AudioFormat;
using system_audio::error_event;
using system_audio::SourceFilter;
using system_audio::stopped_event;
using system_audio::SystemAudioError;
using system_audio::SystemAudioEvent;
using recorder = capture_recorder<SystemAudioEvent>;

// What the application always asks for.
constexpr AudioFormat k_format{16000, 1, 16};
// The first audio of a real device may take a while on a loaded CI machine.
constexpr auto k_first_audio = 20000ms;
// A capture's stop is one step of the session's three-second stop.
constexpr auto k_stop_limit = 3000ms;

std::size_t audio_count(const std::vector<SystemAudioEvent>& events) {
  std::size_t n = 0;
  for (const auto& event : events) {
    n += std::holds_alternative<audio_event>(event) ? 1 : 0;
  }
  return n;
}

auto at_least_audio(std::size_t n) {
  return [n](const std::vector<SystemAudioEvent>& events) {
    return audio_count(events) >= n;
  };
}

// A capture that ran and was stopped: audio, mono 16-bit and never empty, then one Stopped event
// as the last.
void expect_stopped_capture(const std::vector<SystemAudioEvent>& events) {
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto* audio = std::get_if<audio_event>(&events[i]);
    ASSERT_NE(audio, nullptr) << "event " << i << " of " << events.size() << " is no audio";
    EXPECT_FALSE(audio->bytes.empty());
    EXPECT_EQ(audio->bytes.size() % 2, 0u) << "16-bit samples are 2 bytes each";
  }
  const auto* stopped = std::get_if<stopped_event>(&events.back());
  ASSERT_NE(stopped, nullptr) << "the last event of a stopped capture is Stopped";
  EXPECT_EQ(stopped->reason, "stopped");
}

// Stops the capture, within the stop's deadline.
void stop_in_time(system_audio::SystemAudioBackend& backend) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto stopped = backend.stop();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, k_stop_limit) << "stop has a deadline";
}

}  // namespace

void SystemAudioContract::make_backend(bool with_device) {
  if (GetParam().environment) {
    m_environment = GetParam().environment(with_device);
  }
  m_backend = GetParam().make();
  ASSERT_NE(m_backend, nullptr);
}

TEST_P(SystemAudioContract, DeliversMonoSixteenBitAudioOnItsCaptureThreadAndStoppedLast) {
  make_backend();
  recorder rec;
  ASSERT_TRUE(m_backend->start(AllSystemAudio{}, k_format, rec.callback()));
  ASSERT_TRUE(rec.wait_for(k_first_audio, at_least_audio(2))) << "no audio";
  stop_in_time(*m_backend);

  // Stop waits for the capture thread, which delivers Stopped first: once it returns the capture
  // has let go of its callback, and nothing can follow.
  EXPECT_TRUE(rec.released());
  expect_stopped_capture(rec.events());
  EXPECT_FALSE(rec.threads().contains(std::this_thread::get_id()))
      << "the callback runs on the back end's capture thread";
}

TEST_P(SystemAudioContract, AStartedCaptureRefusesASecondStartAndReleasesThatCallbackUncalled) {
  make_backend();
  recorder first;
  recorder second;
  ASSERT_TRUE(m_backend->start(AllSystemAudio{}, k_format, first.callback()));
  const auto again = m_backend->start(AllSystemAudio{}, k_format, second.callback());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().which(), SystemAudioError::kind::already_running);
  EXPECT_EQ(again.error().text(), "Capture already running");
  EXPECT_TRUE(second.released());
  EXPECT_TRUE(second.events().empty());
  EXPECT_TRUE(first.wait_for(k_first_audio, at_least_audio(1))) << "the first capture goes on";
  stop_in_time(*m_backend);
  expect_stopped_capture(first.events());
}

TEST_P(SystemAudioContract, StopWithoutAStartIsNotRunning) {
  make_backend();
  const auto stopped = m_backend->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().which(), SystemAudioError::kind::not_running);
  EXPECT_EQ(stopped.error().text(), "Capture not running");
}

TEST_P(SystemAudioContract, EveryListedSourceStartsByItsIdAndAStoppedCaptureStartsAgain) {
  make_backend();
  const auto sources = m_backend->list_sources();
  ASSERT_TRUE(sources) << sources.error().text();
  ASSERT_FALSE(sources->empty());
  for (const auto& source : *sources) {
    SCOPED_TRACE(source.id);
    EXPECT_FALSE(source.id.empty());
    EXPECT_FALSE(source.name.empty());
    recorder rec;
    ASSERT_TRUE(m_backend->start(SourceFilter{source.id}, k_format, rec.callback()));
    ASSERT_TRUE(rec.wait_for(k_first_audio, at_least_audio(1))) << "no audio";
    stop_in_time(*m_backend);
    expect_stopped_capture(rec.events());
  }
  recorder again;
  ASSERT_TRUE(m_backend->start(AllSystemAudio{}, k_format, again.callback()));
  ASSERT_TRUE(again.wait_for(k_first_audio, at_least_audio(1))) << "no audio after a restart";
  stop_in_time(*m_backend);
  expect_stopped_capture(again.events());
}

TEST_P(SystemAudioContract, ARefusedStartIsAnErrorValueThatLeavesTheBackEndIdle) {
  const auto& refused = GetParam().refused;
  if (!refused) {
    GTEST_SKIP() << "a back end that refuses no request";
  }
  make_backend();
  recorder rec;
  const auto started = m_backend->start(refused->filter, refused->format, rec.callback());
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().text().empty());
  EXPECT_TRUE(rec.released()) << "a refused start releases the callback uncalled";
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(m_backend->stop().error().which(), SystemAudioError::kind::not_running);

  recorder good;
  ASSERT_TRUE(m_backend->start(AllSystemAudio{}, k_format, good.callback()));
  ASSERT_TRUE(good.wait_for(k_first_audio, at_least_audio(1)));
  stop_in_time(*m_backend);
}

TEST_P(SystemAudioContract, AMissingDeviceIsAFailureValueThatNothingFollows) {
  make_backend(false);
  recorder rec;
  const auto started = m_backend->start(AllSystemAudio{}, k_format, rec.callback());
  if (!started) {
    EXPECT_FALSE(started.error().text().empty());
    EXPECT_TRUE(rec.released());
    EXPECT_TRUE(rec.events().empty());
    return;
  }
  // Or the capture reports it: one Error event, which ends it.
  ASSERT_TRUE(rec.wait_for(
      k_first_audio, [](const std::vector<SystemAudioEvent>& events) { return !events.empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  (void)m_backend->stop();  // after the failure the capture has ended either way
  EXPECT_LT(std::chrono::steady_clock::now() - t0, k_stop_limit);
  EXPECT_TRUE(rec.released());
  const auto events = rec.events();
  ASSERT_EQ(events.size(), 1u) << "no event follows the Error event";
  const auto* error = std::get_if<error_event>(&events.front());
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->text.empty());
}

}  // namespace quillora::testing
