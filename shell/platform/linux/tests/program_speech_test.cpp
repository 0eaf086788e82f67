// Spoken translations in the program's test build (program_probe in its hosted set-up: the program
// as main.cpp builds it, configured through the environment, with only the provider connector's
// address its own): the desktop signs in from the keyring, speech is switched on in the settings
// dialog and a session started from the bar; each final line's translation goes to the fake relay's
// speech socket on the lease's proof, and the audio window plays what comes back into the test's
// own sound server, whose output is recorded. A clip stopped by tts_stop falls silent; two clips
// the page cannot decode reload the audio window once and then switch speech off. What the program
// costs at rest after the session is printed beside its floor. Every secret the fake hosted
// functions issued is looked for in the program's stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/events/page_names.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/hosted_program_fixture.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/pulse_daemon.hpp"
#include "testing/relay_speech_replies.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// The recording's format: what the relay's raw PCM is, so that no resampling blurs the tone.
constexpr int k_rate = 24000;
constexpr std::size_t k_samples_per_ms = k_rate / 1000;
// A sample of the tone at half amplitude counts as loud above this; silence is 0.
constexpr int k_loud = 1000;
// After tts_stop has answered, the sink must be silent from this long on.
constexpr auto k_silent_after = std::chrono::milliseconds(300);

constexpr std::string_view k_acknowledged = "[probe] request audio audio_playback_completed ";
constexpr std::string_view k_registered = "[probe] request audio register_audio_player ";
constexpr std::string_view k_tts_state = "[probe] event controls tts://state ";
constexpr std::string_view k_app_error = "[probe] event controls app://error ";
constexpr std::string_view k_read_tts_setting =
    R"(return document.getElementById("settings-tts-enabled").checked;)";

std::size_t loud_samples(std::span<const std::int16_t> samples) {
  return static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), [](auto sample) {
    return std::abs(static_cast<int>(sample)) > k_loud;
  }));
}

class ProgramSpeechTest : public HostedProgramTest {
 protected:
  // The settings this case saves stay with it: the pages' storage is a folder of its own.
  void SetUp() override {
    HostedProgramTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    m_program_env.push_back("XDG_DATA_HOME=" + (m_dir / "data").string());
  }

  // The sink's monitor as recorded so far.
  std::vector<std::int16_t> recorded() const {
    return quillora::testing::pcm16_samples(file_text(m_dir / "sink.raw"));
  }
  std::size_t recorded_count() const {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(m_dir / "sink.raw", error);
    return error ? 0 : static_cast<std::size_t>(bytes / 2);
  }
  std::size_t count_of(std::string_view prefix) const {
    return stderr_lines_starting(prefix).size();
  }

  // Polls until the screen, at the middle of the controls page's element `id`, shows something
  // other than `before` did there: the page has drawn the element, which a click can then reach.
  bool drawn_in_controls(std::string_view id, const screen_pixels& before) {
    const auto box = page_script(events::k_controls_label,
                                 "const r = document.getElementById(\"" + std::string(id) +
                                     "\").getBoundingClientRect(); return [r.left + r.width / 2, "
                                     "r.top + r.height / 2];");
    double x = 0, y = 0;
    const auto window = geometry_of(window_titled(title_of(events::k_controls_label)));
    if (!box.ok || std::sscanf(box.text.c_str(), "[%lf,%lf]", &x, &y) != 2 || !window)
      return false;
    const auto at_x = window->bounds.x + static_cast<std::int32_t>(x);
    const auto at_y = window->bounds.y + static_cast<std::int32_t>(y);
    return poll_until([&] {
      const auto screen = capture_screen();
      return screen && screen->at(at_x, at_y) != before.at(at_x, at_y);
    });
  }
};

TEST_F(ProgramSpeechTest, TranslationsAreSpokenStoppedAndSwitchedOffAfterTwoUndecodableClips) {
  // The clips' playback limits run on the real clock, a few seconds beyond each clip's length: a
  // program built with ThreadSanitizer, on a machine busy with the fuzzers beside it, does not
  // get a clip played and acknowledged within them, and rightly reports the timeout. The speech
  // path's concurrency is checked under ThreadSanitizer end to end through the command layer.
  if (k_thread_sanitized_build)
    GTEST_SKIP() << "real-time playback limits do not hold at ThreadSanitizer's speed";
  // The relay's answers, one per line in order: a short clip, a long one that tts_stop cuts, and
  // two clips that no decoder takes.
  m_relay.speech().add_script(quillora::testing::pcm_tone_reply(1500ms, 440.0, 250ms));
  m_relay.speech().add_script(quillora::testing::pcm_tone_reply(8000ms, 440.0, 250ms));
  m_relay.speech().add_script(quillora::testing::undecodable_clip_reply());
  m_relay.speech().add_script(quillora::testing::undecodable_clip_reply());

  // A tone in the microphone (the default source is the monitor of "micfeed"); what the program
  // plays reaches the default sink, whose monitor is recorded from the start.
  quillora::testing::pulse_daemon pulse;
  ASSERT_TRUE(pulse.start()) << "the private PulseAudio server did not start";
  ASSERT_TRUE(pulse.play_tone("micfeed", 1000));
  child_process recorder({"parec", "-d", "spk.monitor", "--format=s16le",
                          "--rate=" + std::to_string(k_rate), "--channels=1", "--latency-msec=20"},
                         m_dir / "sink.raw", m_dir / "parec.err");
  start_probe(probe_sign_in::hosted);
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting("[probe] pages up"); }, 60s))
      << program_stderr();
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_signed_in_rendered); }, 60s))
      << "the page drew no signed-in bar\n"
      << program_stderr();
  std::optional<x_geometry> seen;
  ASSERT_TRUE(controls_reach(windowing::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
      << "the signed-in controls window is " << geometry_text(seen);

  // Speech on, as a user switches it on: the settings dialog's box, once it is drawn, then Save.
  const auto before_settings = capture_screen();
  ASSERT_TRUE(before_settings);
  ASSERT_NO_FATAL_FAILURE(open_settings_with_the_shortcut());
  ASSERT_TRUE(poll_until([&] {
    return page_script(events::k_controls_label, k_settings_dialog_open).text == "true";
  }));
  ASSERT_EQ(page_script(events::k_controls_label, k_read_tts_setting).text, "false");
  ASSERT_TRUE(drawn_in_controls("settings-tts-enabled", *before_settings))
      << "the settings dialog was never drawn";
  ASSERT_NO_FATAL_FAILURE(click_in_controls("settings-tts-enabled"));
  ASSERT_EQ(page_script(events::k_controls_label, k_read_tts_setting).text, "true");
  keep_screenshot("speech-switched-on-in-settings");
  ASSERT_NO_FATAL_FAILURE(click_in_controls("btn-settings-save"));
  ASSERT_TRUE(controls_reach(windowing::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
      << "Save left the controls window " << geometry_text(seen);

  // Start from the bar: the provider answers the first line, whose translation is spoken.
  ASSERT_NO_FATAL_FAILURE(press_start_on_the_keyboard());
  ASSERT_TRUE(poll_until(
      [&] {
        const auto acknowledged = stderr_lines_starting(k_acknowledged);
        return !acknowledged.empty();
      },
      60s))
      << program_stderr();
  const auto first = stderr_lines_starting(k_acknowledged).front();
  EXPECT_TRUE(first.ends_with(R"(","error":null})")) << first;
  keep_screenshot("speech-first-line-spoken");
  // The clip reached the sink: its tone far above a frequency beside it, and as long as the clip.
  const auto after_first = recorded_count();
  {
    const auto samples = recorded();
    const double at_440 = quillora::testing::tone_power(samples, 440, k_rate);
    const double at_600 = quillora::testing::tone_power(samples, 600, k_rate);
    std::printf(
        "[figure] first clip in the sink: %zu samples, %zu loud; 440 Hz %.1f, 600 Hz %.1f\n",
        samples.size(), loud_samples(samples), at_440, at_600);
    EXPECT_GT(at_440, 100 * at_600);
    // 1.5 s of a sine of half amplitude: nearly all of its 36,000 samples are loud.
    EXPECT_GT(loud_samples(samples), 30000u);
  }
  const auto speech = m_relay.speech().connection(0);
  EXPECT_EQ(speech.target, "/ws/tts");
  ASSERT_FALSE(speech.frames.empty());
  EXPECT_NE(speech.frames[0].payload.find(R"("text":"Hola mundo.","languageCode":"es-ES")"),
            std::string::npos)
      << speech.frames[0].payload;
  {
    const auto leases = m_functions.leases();
    ASSERT_EQ(leases.size(), 1u);
    const auto authorization = speech.header("authorization").value_or("");
    EXPECT_TRUE(
        std::any_of(leases[0].tts_proofs.begin(), leases[0].tts_proofs.end(),
                    [&](const std::string& proof) { return authorization == "Bearer " + proof; }))
        << "the speech socket was not opened with one of the lease's speech proofs";
  }

  // The second line's long clip sounds for a second; then tts_stop, and silence.
  ASSERT_TRUE(probe_command("next-line"));
  ASSERT_TRUE(poll_until(
      [&] {
        const auto samples = recorded();
        return samples.size() > after_first &&
               loud_samples(std::span(samples).subspan(after_first)) >= 23000;
      },
      60s))
      << "the second clip never sounded for a second\n"
      << program_stderr();
  ASSERT_TRUE(probe_command("tts-stop"));
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting("[probe] reply tts_stop "); }, 20s))
      << program_stderr();
  const auto stopped_at = recorded_count();
  EXPECT_TRUE(stderr_has_line_starting("[probe] reply tts_stop ok ")) << program_stderr();
  std::this_thread::sleep_for(2s);
  {
    const auto samples = recorded();
    const auto quiet_from = stopped_at + k_samples_per_ms * k_silent_after.count();
    ASSERT_GT(samples.size(), quiet_from + 24000) << "the recording stopped growing";
    const std::span all(samples);
    EXPECT_GT(loud_samples(all.subspan(stopped_at - 12000, 12000)), 5000u)
        << "the clip was not sounding when tts_stop answered";
    EXPECT_EQ(loud_samples(all.subspan(quiet_from)), 0u)
        << "the sink still sounded 300 ms after tts_stop answered";
    std::size_t last_loud = stopped_at;
    for (std::size_t i = stopped_at; i < samples.size(); ++i) {
      if (std::abs(static_cast<int>(samples[i])) > k_loud)
        last_loud = i;
    }
    std::printf("[figure] the sink fell silent %zu ms after tts_stop answered (limit %lld ms)\n",
                (last_loud - stopped_at) / k_samples_per_ms,
                static_cast<long long>(k_silent_after.count()));
  }
  // A stopped clip is never acknowledged.
  EXPECT_EQ(count_of(k_acknowledged), 1u) << program_stderr();

  // The third line's clip cannot be decoded: its failure is acknowledged, shown, and the audio
  // window reloaded, whose page registers its player again.
  EXPECT_EQ(count_of(k_registered), 1u);
  ASSERT_TRUE(probe_command("next-line"));
  ASSERT_TRUE(
      poll_until([&] { return count_of(k_acknowledged) == 2 && count_of(k_registered) == 2; }, 60s))
      << program_stderr();
  EXPECT_FALSE(stderr_lines_starting(k_acknowledged).back().ends_with(R"(","error":null})"))
      << stderr_lines_starting(k_acknowledged).back();
  EXPECT_EQ(count_of(k_app_error), 1u) << program_stderr();

  // The fourth fails as well: speech switches itself off, and the window is not reloaded again.
  ASSERT_TRUE(probe_command("next-line"));
  ASSERT_TRUE(poll_until(
      [&] {
        const auto states = stderr_lines_starting(k_tts_state);
        return count_of(k_acknowledged) == 3 && !states.empty() &&
               states.back().find(R"("enabled":false)") != std::string::npos;
      },
      60s))
      << program_stderr();
  EXPECT_EQ(count_of(k_app_error), 2u) << program_stderr();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_of(k_registered), 2u) << "the audio window was reloaded more than once";
  EXPECT_EQ(m_relay.speech().connection_count(), 4u);
  keep_screenshot("speech-switched-off");
  recorder.stop();

  // What the program costs at rest once the session has ended, after the speaking, and once the
  // overlay has let its last lines go (which it redraws as they leave).
  ASSERT_NO_FATAL_FAILURE(stop_probe_session());
  ASSERT_TRUE(poll_until(
      [&] {
        const auto lines = overlay_lines();
        return lines && lines->empty();
      },
      60s))
      << overlay_updates();
  print_rest_figure("after a session with speech");
  m_program.reset();
  print_rest_floor();
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
