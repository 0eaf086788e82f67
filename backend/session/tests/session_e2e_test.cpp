// A live session end to end on the real parts: a PulseAudio server of the test's own with a tone
// in the microphone and another in the system's output, the real audio controller, router, feed,
// speech-to-text manager and provider connection, the session runtime and coordinator, and the
// command bodies. Only the servers are stand-ins: the fake relay and the fake provider over TLS
// on 127.0.0.1, device sign-in and the usage lease. Everything runs in real time; the real-time
// limits below are generous upper bounds, except the stop's own three seconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "backend/app_shell/shell_runtime.hpp"
#include "backend/audio/controller.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/session/session_commands.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_usage.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/polling.hpp"
#include "testing/pulse_daemon.hpp"
#include "testing/recording_emitter.hpp"
#include "testing/sanitized_build.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::session {
namespace {

namespace step = quillora::testing::ws_step;
using namespace std::chrono_literals;
using entitlement::EntitlementSourceType;

constexpr auto k_wait = 30s;
constexpr std::uint32_t k_rate = 16000;
constexpr auto k_run_time = 5s;

// How far the audio's length may fall short of the time it took to arrive. The captures run in
// real time and the feed drops samples that come too late to mix rather than play them late; under
// a sanitizer, which slows every memory access, a loaded machine starves the capture threads
// enough to lose up to a few per cent that way (2.6 % seen under ThreadSanitizer, over 2 % under
// AddressSanitizer beside another build), so those builds get a wider bound. The release build
// holds the 2 %.
constexpr double k_audio_length_tolerance = quillora::testing::k_sanitized_build ? 0.05 : 0.02;

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Keeps the subtitle lines the manager's broadcast carries while the session runs.
class subtitle_collector {
 public:
  subtitle_collector(boost::asio::any_io_executor executor,
                     runtime::broadcast<stt::SttEvent>::receiver events)
      : m_task(runtime::spawn(executor, collect(std::move(events), m_state))) {}
  ~subtitle_collector() { m_task.abort(); }

  subtitle_collector(const subtitle_collector&) = delete;
  subtitle_collector& operator=(const subtitle_collector&) = delete;

  bool saw_final(const std::string& text) const {
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->lines.begin(), m_state->lines.end(), [&](const auto& line) {
      return line.is_final && line.original_text == text;
    });
  }
  bool saw_partial(const std::string& text) const {
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->lines.begin(), m_state->lines.end(), [&](const auto& line) {
      return !line.is_final && line.original_text == text;
    });
  }

 private:
  struct state {
    mutable std::mutex mutex;
    std::vector<stt::SubtitleUpdate> lines;  // guarded by mutex
  };

  static boost::asio::awaitable<void> collect(runtime::broadcast<stt::SttEvent>::receiver events,
                                              std::shared_ptr<state> into) {
    for (;;) {
      auto received = co_await events.recv();
      if (!received) {
        continue;  // lagged: the lines after the gap still count
      }
      if (const auto* subtitle = std::get_if<stt::SttEvent::Subtitle>(&received->value)) {
        std::lock_guard lock(into->mutex);
        into->lines.push_back(subtitle->update);
      }
    }
  }

  std::shared_ptr<state> m_state = std::make_shared<state>();
  runtime::join_handle<void> m_task;
};

class SessionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pulse.start()) << "the private PulseAudio server did not start";
    // The default sink is what system audio records (its monitor); the microphone is the default
    // source, the monitor of "micfeed".
    ASSERT_TRUE(m_pulse.play_tone("spk", 440));
    ASSERT_TRUE(m_pulse.play_tone("micfeed", 1000));

    m_usage->prepare("lease-e2e", "proof-e2e");
    quillora::testing::relay_response key;
    key.headers = {{"Content-Type", "application/json"}};
    key.body = R"({"api_key":"temp:e2e-key","expires_at":")" + quillora::testing::utc_text_in(1h) +
               R"("})";
    m_relay.add_response(key);

    stt::SonioxConnectorOptions connector;
    connector.url = m_provider.url("/transcribe-websocket");
    connector.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    m_manager = stt::SttManager::create(
        m_pool.executor(), std::make_shared<stt::SonioxConnector>(std::move(connector)), m_clock);
    m_controller = std::make_shared<audio::AudioController>(m_router);

    app_shell::shell_runtime_parts parts;
    parts.relay_url = m_relay.url("/");
    parts.router = m_router;
    parts.audio = m_controller;
    parts.stt = m_manager;
    parts.usage = m_usage;
    parts.device_auth = std::make_shared<quillora::testing::fake_device_session>();
    parts.temp_key_options.tls.extra_trust_anchor_pem =
        quillora::testing::get_test_certificates().authority_pem;
    m_coordinator = SessionCoordinator::create(
        std::make_shared<app_shell::ShellRuntime>(std::move(parts)), *m_clock, m_pool.executor());
  }

  void TearDown() override {
    // A check that failed midway leaves the session running: stop it while every part is here.
    if (m_coordinator && m_coordinator->snapshot().phase != SessionPhase::idle) {
      (void)run(m_coordinator->stop());
    }
    if (m_controller) {
      (void)m_controller->stop_system_audio();
      (void)m_controller->stop_microphone();
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 60s);
  }

  quillora::testing::pulse_daemon m_pulse;
  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::real_clock> m_clock = std::make_shared<runtime::real_clock>();
  quillora::testing::fake_relay m_relay{quillora::testing::get_test_certificates().localhost};
  quillora::testing::fake_provider m_provider{quillora::testing::get_test_certificates().localhost};
  std::shared_ptr<quillora::testing::fake_usage> m_usage =
      std::make_shared<quillora::testing::fake_usage>();
  audio::AudioRouter m_router{128};
  std::shared_ptr<audio::AudioController> m_controller;
  std::shared_ptr<stt::SttManager> m_manager;
  std::shared_ptr<SessionCoordinator> m_coordinator;
  quillora::testing::recording_emitter m_emitter;
};

TEST_F(SessionEndToEndTest, BothTonesReachTheProviderInRealTimeAndItsResultsComeBack) {
  // Results once audio flows: configuration, first keepalive and a few chunks of audio.
  m_provider.add_script({
      step::wait_frames{8, 20000ms},
      step::send_text{
          R"({"tokens":[{"text":"Hello","is_final":false}],"total_audio_proc_ms":300})"},
      step::send_text{
          R"({"tokens":[{"text":"Hello","is_final":true},{"text":" world.","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":900,"total_audio_proc_ms":900})"},
  });
  subtitle_collector subtitles(m_pool.executor(), m_manager->subscribe());

  SessionSettingsInput settings;
  settings.lang_a = "en";
  settings.lang_b = "es";
  const auto started = run(start_session(*m_coordinator, m_emitter, settings,
                                         {EntitlementSourceType::account, "account-e2e"}));
  ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
  EXPECT_EQ(started->active_inputs, std::vector<audio::InputKind>{audio::InputKind::microphone});
  const auto system = m_controller->start_system_audio(std::nullopt);
  ASSERT_TRUE(system) << system.error().code << ": " << system.error().message;

  ASSERT_TRUE(m_provider.wait_for_connections(1, k_wait));
  const auto is_audio = [](const quillora::testing::ws_received_frame& f) {
    return f.kind == quillora::testing::ws_frame_kind::binary && !f.payload.empty();
  };
  ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] {
    const auto frames = m_provider.connection(0).frames;
    return std::any_of(frames.begin(), frames.end(), is_audio);
  })) << "no audio reached the provider";
  std::this_thread::sleep_for(k_run_time);  // the session's length, not a wait for an event

  // Both captures are recording streams of the server while the session runs.
  const auto recording = m_pulse.pactl_output({"list", "short", "source-outputs"});
  ASSERT_TRUE(recording.has_value());
  EXPECT_EQ(line_count(*recording), 2u) << *recording;

  const auto stop_began = std::chrono::steady_clock::now();
  const auto stopped = run(stop_session(*m_coordinator, m_emitter));
  const auto stop_took = std::chrono::steady_clock::now() - stop_began;
  ASSERT_TRUE(stopped) << stopped.error().code << ": " << stopped.error().message;
  EXPECT_LT(stop_took, 3s);
  EXPECT_EQ(stopped->phase, SessionPhase::idle);
  EXPECT_FALSE(m_controller->system_audio_active());
  EXPECT_FALSE(m_controller->microphone_active());
  EXPECT_EQ(m_emitter.events_named("session://state").size(), 2u);

  // The provider: one connection, configured for 16 kHz, closed once.
  ASSERT_TRUE(m_provider.wait_for_end(0, k_wait));
  EXPECT_EQ(m_provider.connection_count(), 1u);
  const auto connection = m_provider.connection(0);
  EXPECT_TRUE(connection.script_errors.empty());
  EXPECT_EQ(connection.count(quillora::testing::ws_frame_kind::close), 1u);
  ASSERT_FALSE(connection.frames.empty());
  ASSERT_EQ(connection.frames[0].kind, quillora::testing::ws_frame_kind::text);
  // Read field by field: the configuration carries the key, which must not reach the output.
  const auto configuration = boost::json::parse(connection.frames[0].payload);
  ASSERT_TRUE(configuration.is_object());
  const auto* rate = configuration.as_object().if_contains("sample_rate");
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->to_number<std::int64_t>(), 16000);
  const auto* channels = configuration.as_object().if_contains("num_channels");
  ASSERT_NE(channels, nullptr);
  EXPECT_EQ(channels->to_number<std::int64_t>(), 1);

  // The audio: as long as the time it took to arrive. The first frame's audio was captured
  // before it arrived, so the comparison runs from its arrival to the last one's.
  std::vector<const quillora::testing::ws_received_frame*> audio;
  for (const auto& frame : connection.frames) {
    if (is_audio(frame)) {
      audio.push_back(&frame);
    }
  }
  ASSERT_GE(audio.size(), 2u);
  std::string pcm;
  std::size_t after_first = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i]->payload.size() % 2, 0u) << "frame " << i << " splits a sample";
    pcm += audio[i]->payload;
    if (i > 0) {
      after_first += audio[i]->payload.size();
    }
  }
  const double arrived_s =
      std::chrono::duration<double>(audio.back()->received_at - audio.front()->received_at).count();
  const double audio_s = static_cast<double>(after_first) / (2.0 * k_rate);
  EXPECT_GE(arrived_s, std::chrono::duration<double>(k_run_time).count() * 0.9)
      << "the audio stopped arriving early";
  EXPECT_NEAR(audio_s, arrived_s, k_audio_length_tolerance * arrived_s)
      << audio.size() << " frames; " << pcm.size() << " bytes in all";

  // Both tones, in the part where both inputs ran: from a second in to half a second before the
  // end. Each stands clearly above a frequency beside it where nothing plays.
  const auto samples = quillora::testing::pcm16_samples(pcm);
  ASSERT_GT(samples.size(), 3u * k_rate);
  const std::span<const std::int16_t> steady(samples.data() + k_rate,
                                             samples.size() - k_rate - k_rate / 2);
  const double at_440 = quillora::testing::tone_power(steady, 440, k_rate);
  const double at_500 = quillora::testing::tone_power(steady, 500, k_rate);
  const double at_1000 = quillora::testing::tone_power(steady, 1000, k_rate);
  const double at_1100 = quillora::testing::tone_power(steady, 1100, k_rate);
  EXPECT_GT(at_440, 100 * at_500) << "system audio's 440 Hz: " << at_440 << " vs " << at_500;
  EXPECT_GT(at_1000, 100 * at_1100) << "the microphone's 1000 Hz: " << at_1000 << " vs " << at_1100;

  // The provider's results came back as subtitle lines.
  EXPECT_TRUE(
      quillora::testing::poll_until(k_wait, [&] { return subtitles.saw_final("Hello world."); }));
  EXPECT_TRUE(subtitles.saw_partial("Hello"));

  // Nothing of ours records any more.
  const auto after = m_pulse.pactl_output({"list", "short", "source-outputs"});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, "");
}

}  // namespace
}  // namespace quillora::session
