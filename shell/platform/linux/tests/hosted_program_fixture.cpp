/*
 * Puts a signed-in desktop in place before a hosted case, searches the program's stderr for leaked
 * secrets after it, and gives cases two CPU measurements at rest and a keyboard press of Start.
 * SetUp readies the fakes and the keyring entry and leaves the fakes' addresses in m_program_env.
 * TearDown then compares what the program wrote with what m_functions issued. The floor
 * measurement shares its sampling with the program's own, so both figures come from the same
 * settle and window times.
 */
#include "shell/platform/linux/tests/hosted_program_fixture.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "backend/app_context/application_context.hpp"
#include "backend/device_auth/credential_record.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/events/page_names.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/process_usage.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "testing/beside_this_program.hpp"
#include "testing/pcm_signal.hpp"

namespace quillora::shell::gtk::testing_support {

namespace {

using namespace std::chrono_literals;

// Gives an empty string when no element is active, so the caller compares text in either case.
constexpr std::string_view k_focused_id =
    R"(return document.activeElement ? document.activeElement.id : "";)";
// Left to settle after a state's first drawing, then measured over a few seconds.
constexpr auto k_rest_settle = 6s;
constexpr auto k_rest_window = 3s;

}  // namespace

void HostedProgramTest::SetUp() {
  ProgramTest::SetUp();
  // A failed ASSERT in the base only returns from the base's SetUp; without this check the set-up
  // would go on over a half-built fixture.
  ASSERT_FALSE(HasFatalFailure());
  m_functions.set_usage(m_usage);
  quillora::testing::relay_response key;
  key.headers = {{"Content-Type", "application/json"}};
  key.body = R"({"api_key":"temp:hosted-program-key","expires_at":")" +
             quillora::testing::utc_text_in(1h) + R"("})";
  m_relay.http().add_response(key);

  // A desktop that signed in before: its credential is in the keyring.
  m_device = m_functions.sign_in_device();
  // The loaded value is what the swap expects to replace, so the load has to come first. The
  // result is tested twice: whether the write ran at all, and whether it took effect.
  const device_auth::DeviceCredentialStore store;
  auto current = store.load();
  ASSERT_TRUE(current) << "the keyring could not be read";
  const auto written = store.compare_and_swap(
      *current, device_auth::CredentialRecord{
                    1, m_device.device_id, credentials::secret_string(m_device.refresh_credential),
                    device_auth::CredentialState::active});
  ASSERT_TRUE(written && *written) << "the credential could not be stored in the keyring";
  m_program_env = {"SUPABASE_FUNCTIONS_URL=" + m_functions.base_url(),
                   "RTT_SERVER_URL=" + m_relay.url("/")};
}

void HostedProgramTest::TearDown() {
  // A case can end with no program started, and then there is no stderr to search.
  if (m_program) {
    const auto written = program_stderr();
    // Counts distinct secrets found and reports just the number, so a failure message does not
    // itself print a secret.
    std::size_t found = 0;
    for (const auto& secret : m_functions.issued_secrets())
      found += written.find(secret) != std::string::npos ? 1 : 0;
    EXPECT_EQ(found, 0u) << "secrets the fake issued appear in the program's stderr";
  }
  ProgramTest::TearDown();
}

// Blocks the caller for about nine seconds: six to settle, three between the two readings. For
// example, 0.03 s of CPU over 3 s prints as 30 ms and 1.00 % of one core. Without `of`, m_program
// must be set.
void HostedProgramTest::print_rest_figure(std::string_view state, std::optional<pid_t> of) {
  std::this_thread::sleep_for(k_rest_settle);
  const auto pid = of ? *of : m_program->pid();
  const auto before = read_cpu(pid);
  std::this_thread::sleep_for(k_rest_window);
  const auto after = read_cpu(pid);
  const auto use = cpu_between(before, after);
  std::printf(
      "[figure] at rest, %.*s: CPU of the process and all its descendants over %.1f s: %.0f ms, "
      "%.2f %% of one core (the scheduler's run time: %.2f %%)\n",
      static_cast<int>(state.size()), state.data(), use.wall_seconds, 1000 * use.cpu_seconds,
      use.cpu_percent(), use.run_percent());
}

void HostedProgramTest::print_rest_floor() {
  const auto work_area = desktop_work_area();
  const auto expanded = windowing::expanded_bounds(work_area, k_desktop_scale);
  WindowBounds audio{0, 0, 0, 0};
  for (const auto& window : app_context::make_application_description().windows) {
    if (window.label == events::k_audio_label)
      audio = {0, 0, window.width, window.height};
  }
  // Writes bounds as a geometry argument: 300 by 400 at 10, 20 gives "300x400+10+20", or just
  // "300x400" when not placed.
  const auto box = [](const WindowBounds& b, bool placed) {
    const auto size = std::to_string(b.width) + "x" + std::to_string(b.height);
    return placed ? size + "+" + std::to_string(b.x) + "+" + std::to_string(b.y) : size;
  };
  child_process floor({quillora::testing::beside_this_program(QUILLORA_EMPTY_VIEWS_PATH),
                       box(work_area, true), box(expanded, true), box(audio, false)},
                      m_dir / "floor.out", m_dir / "floor.err");
  // Sampling starts only once the views report that they have loaded, so that loading is not
  // counted as rest.
  ASSERT_TRUE(poll_until(
      [&] {
        return file_text(m_dir / "floor.err").find("[empty-views] loaded") != std::string::npos;
      },
      60s))
      << file_text(m_dir / "floor.err");
  print_rest_figure("empty web views (the floor)", floor.pid());
}

void HostedProgramTest::press_start_on_the_keyboard() {
  const auto controls = window_titled(title_of(events::k_controls_label));
  ASSERT_FALSE(controls.empty());
  ASSERT_TRUE(run_quietly("xdotool windowfocus --sync " + controls));
  // The focus is read before each Tab, so none is sent when the button already has it. After the
  // twelfth Tab the loop ends without a reading, which the assertion below makes up for. The
  // script's result arrives as JSON text, hence the quotes inside the expected id.
  for (int tabs = 0; tabs < 12; ++tabs) {
    if (page_script(events::k_controls_label, k_focused_id).text == R"("stt-toggle")")
      break;
    ASSERT_TRUE(run_quietly("xdotool windowfocus --sync " + controls + " key Tab"));
  }
  ASSERT_EQ(page_script(events::k_controls_label, k_focused_id).text, R"("stt-toggle")")
      << "Tab never reached the bar's Start button";
  ASSERT_TRUE(run_quietly("xdotool windowfocus --sync " + controls + " key space"));
}

}  // namespace quillora::shell::gtk::testing_support
