// Device sign-in in the program itself, against the fake hosted functions that the test runs on
// 127.0.0.1 (plain http) and the private desktop's keyring: the sign-in panel's QR code as the
// screen shows it, the approval after three polls, the credential in the keyring, a start that
// signs in by refresh from a stored credential, the bar's Log out, and what the program costs
// while a code waits for an approval that does not come. The keyring is read outside the
// program, with secret-tool. Every secret the fake issued is looked for in the program's stderr
// (and the suite's whole output is scanned for them by the wrapper).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "backend/device_auth/credential_record.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/events/page_names.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/process_usage.hpp"
#include "shell/platform/linux/tests/program_fixture.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "shell/platform/linux/tests/x_pointer.hpp"
#include "testing/beside_this_program.hpp"
#include "testing/fake_hosted_functions.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

namespace json = boost::json;

constexpr std::string_view k_rendered = "[quillora:auth-render] phase=after status=";
constexpr std::string_view k_pending_rendered =
    "[quillora:auth-render] phase=after status=pending ";
constexpr std::string_view k_signed_out_rendered =
    "[quillora:auth-render] phase=after status=signed_out ";
constexpr unsigned k_approve_on_poll = 3;
// An approval that does not come while the waiting panel is measured: the program polls about
// every two seconds.
constexpr unsigned k_approval_far_off = 1000;
// The waiting panel's figure: left to settle after its first drawing (the QR code, the page's
// layout, WebKit's first paints), then measured over a few seconds.
constexpr auto k_pending_settle = 2s;
constexpr auto k_pending_window = 3s;

// The device credential's entry, by the attributes the program's store gives it.
std::string keyring_command(std::string_view verb) {
  return "secret-tool " + std::string(verb) + " service " +
         std::string(device_auth::k_device_credential_service) + " account " +
         std::string(device_auth::k_device_credential_account);
}

// The record as the keyring holds it, read outside the program. None when there is no entry or
// its text is no JSON object; the fields a test compares, as texts.
struct keyring_record {
  std::string device_id;
  std::string refresh_credential;  // a secret: compared, never printed
  std::string state;               // "active" when the text has none
};
std::optional<keyring_record> keyring_credential() {
  const auto text = command_output(keyring_command("lookup"));
  if (!text || text->empty())
    return std::nullopt;
  boost::system::error_code error;
  const auto value = json::parse(*text, error);
  if (error || !value.is_object())
    return std::nullopt;
  const auto& object = value.as_object();
  const auto text_of = [&](std::string_view key, std::string fallback) {
    const auto* member = object.if_contains(key);
    return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                    : std::move(fallback);
  };
  return keyring_record{text_of("device_id", ""), text_of("refresh_credential", ""),
                        text_of("state", "active")};
}

// The statuses the controls page drew, in order, each run of one status counted once.
std::vector<std::string> rendered_statuses(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const auto rest = line.substr(k_rendered.size());
    auto status = rest.substr(0, rest.find(' '));
    if (out.empty() || out.back() != status)
      out.push_back(std::move(status));
  }
  return out;
}

// The command name of a process ("WebKitWebProces"), empty when it is gone.
std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// What each process of the tree ran between two readings, by the scheduler's run time, in ms:
// "quillora 12, WebKitWebProces 30, WebKitNetworkPr 1". The run time is summed over the threads
// alive at a reading, so a process whose threads ended in between may read less than before:
// that counts as 0.
std::string run_ms_per_process(const cpu_reading& before, const cpu_reading& after) {
  std::string out;
  for (const auto& [pid, ns] : after.run_ns) {
    const auto earlier = before.run_ns.find(pid);
    const auto was = earlier == before.run_ns.end() ? 0 : earlier->second;
    const auto used = ns > was ? ns - was : 0;
    out += (out.empty() ? "" : ", ") + process_name(pid) + " " + std::to_string(used / 1'000'000);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "nothing" : out;
}

class ProgramSignInTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // Each case starts without a stored credential, whatever an earlier one left.
    (void)run_quietly(keyring_command("clear"));
    ASSERT_FALSE(keyring_credential()) << "the device credential's entry could not be cleared";
    m_program_env = {"SUPABASE_FUNCTIONS_URL=" + m_functions.base_url()};
  }

  void TearDown() override {
    expect_no_secret_in_stderr();
    ProgramTest::TearDown();
  }

  // The program's stderr holds none of the secrets the fake issued. Called before every restart,
  // which starts a new stderr.
  void expect_no_secret_in_stderr() {
    if (!m_program)
      return;
    const auto written = program_stderr();
    std::size_t found = 0;
    for (const auto& secret : m_functions.issued_secrets())
      found += written.find(secret) != std::string::npos ? 1 : 0;
    EXPECT_EQ(found, 0u) << "secrets the fake issued appear in the program's stderr";
  }

  [[nodiscard]] std::size_t requests_to(std::string_view method, std::string_view route) const {
    const auto requests = m_functions.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
          const auto at = m_functions.route_of(request);
          return request.method == method && at && *at == route;
        }));
  }

  // What the screen's QR code says: the settled screen, decoded with jsQR.
  std::optional<std::string> qr_on_screen() {
    const auto screen = settled_screen();
    if (!screen)
      return std::nullopt;
    const auto picture = m_dir / "screen.rgba";
    {
      std::ofstream out(picture, std::ios::binary | std::ios::trunc);
      for (const auto rgb : screen->rgb) {
        const char pixel[4] = {static_cast<char>(rgb >> 16 & 0xff),
                               static_cast<char>(rgb >> 8 & 0xff), static_cast<char>(rgb & 0xff),
                               static_cast<char>(0xff)};
        out.write(pixel, sizeof pixel);
      }
    }
    return command_output("node " + quillora::testing::beside_this_program(QUILLORA_DECODE_QR) +
                          " " + picture.string() + " " + std::to_string(screen->width) + " " +
                          std::to_string(screen->height) + " " +
                          quillora::testing::beside_this_program(QUILLORA_JSQR_MODULE));
  }

  // The keys a user presses on the bar's Log out, then on the confirmation's: the bar's first
  // control is Log out (the panel and both dialogs are hidden while signed in); the confirmation
  // asks for the expanded window, shows, and puts the focus on its Cancel, after which its Log
  // out comes.
  void log_out_from_the_bar() {
    const auto controls = window_titled(title_of(events::k_controls_label));
    ASSERT_FALSE(controls.empty());
    const auto keys = [&](const std::string& names) {
      return run_quietly("xdotool windowfocus --sync " + controls + " key --delay 50 " + names);
    };
    ASSERT_TRUE(keys("Tab space"));
    std::optional<x_geometry> seen;
    ASSERT_TRUE(
        controls_reach(windowing::expanded_bounds(desktop_work_area(), k_desktop_scale), seen))
        << "the bar's Log out asked for no confirmation; the window is " << geometry_text(seen);
    (void)settled_screen();
    ASSERT_TRUE(keys("Tab space"));
  }

  quillora::testing::fake_hosted_functions m_functions{[] {
    quillora::testing::hosted_functions_options options;
    options.device_auth.approve_on_poll = k_approve_on_poll;
    return options;
  }()};
};

// A desktop with no stored credential: the panel starts the authorization itself and shows the
// challenge's QR code; the fake approves at the third poll; the page draws the signed-in bar and
// the keyring holds the credential of the exchange.
TEST_F(ProgramSignInTest, SignsInWithTheQrCodeOnTheScreenAndKeepsTheCredentialInTheKeyring) {
  start_and_wait_until_ready();
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_pending_rendered); }, 60s))
      << "the sign-in panel drew no challenge\n"
      << program_stderr();
  const auto challenges = [&] {
    std::vector<std::string> out;
    for (const auto& secret : m_functions.issued_secrets()) {
      if (secret.starts_with("https://"))
        out.push_back(secret);
    }
    return out;
  };
  ASSERT_EQ(challenges().size(), 1u) << "the program created more than one challenge";
  const auto qr_uri = challenges().front();
  // The approval comes at the third poll, four to six seconds from now: the code is read before.
  std::optional<std::string> decoded;
  EXPECT_TRUE(poll_until(
                  [&] {
                    decoded = qr_on_screen();
                    return (decoded && *decoded == qr_uri) ||
                           stderr_has_line_starting(k_signed_in_rendered);
                  },
                  20s) &&
              decoded && *decoded == qr_uri)
      << "no QR code on the screen decodes to the challenge's qr_uri (read: "
      << (!decoded           ? "no capture"
          : decoded->empty() ? "no code"
                             : "another text")
      << ")";
  keep_screenshot("sign-in-pending");

  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_signed_in_rendered); }, 30s))
      << "the page drew no signed-in bar\n"
      << program_stderr();
  EXPECT_EQ(rendered_statuses(stderr_lines_starting(k_rendered)),
            (std::vector<std::string>{"signed_out", "pending", "signed_in"}));
  EXPECT_EQ(requests_to("POST", "challenges"), 1u);
  EXPECT_EQ(requests_to("POST", "exchange"), 1u);
  EXPECT_EQ(requests_to("POST", "refresh"), 0u);
  const auto requests = m_functions.requests();
  const auto polls = std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
    const auto at = m_functions.route_of(request);
    return request.method == "GET" && at && at->ends_with("/status");
  });
  EXPECT_EQ(polls, static_cast<std::ptrdiff_t>(k_approve_on_poll));

  const auto devices = m_functions.devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto stored = keyring_credential();
  ASSERT_TRUE(stored) << "the keyring holds no device credential";
  EXPECT_EQ(stored->state, "active");
  EXPECT_EQ(stored->device_id, devices.front().device_id);
  EXPECT_TRUE(stored->refresh_credential == devices.front().refresh_credential)
      << "the keyring holds another refresh credential than the exchange issued";

  std::optional<x_geometry> seen;
  EXPECT_TRUE(controls_reach(windowing::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
      << "the signed-in controls window is " << geometry_text(seen);
  keep_screenshot("sign-in-signed-in");
}

// A desktop that signed in before: the program refreshes the stored credential at start, shows
// no challenge, and keeps the rotated credential. The bar's Log out then ends the device session
// at the service with its access token and leaves a tombstone in the keyring, and the signed-out
// panel starts no new authorization.
TEST_F(ProgramSignInTest, AStartWithAStoredCredentialSignsInByRefreshAndLogOutLeavesATombstone) {
  const auto device = m_functions.sign_in_device();
  const device_auth::DeviceCredentialStore store;
  const auto written = store.compare_and_swap(
      std::nullopt, device_auth::CredentialRecord{
                        1, device.device_id, credentials::secret_string(device.refresh_credential),
                        device_auth::CredentialState::active});
  ASSERT_TRUE(written && *written) << "the credential could not be stored in the keyring";

  start_and_wait_until_ready();
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_signed_in_rendered); }, 60s))
      << "the page drew no signed-in bar\n"
      << program_stderr();
  EXPECT_FALSE(stderr_has_line_starting(k_pending_rendered)) << "the page drew a challenge";
  // The start's refresh signed in before the page first asked, so the page started no sign-in
  // of its own (which would find the desktop signed in only by a refresh of its own).
  EXPECT_FALSE(stderr_has_line_starting("[quillora:auth-command] begin_auth_login"))
      << program_stderr();
  EXPECT_EQ(requests_to("POST", "challenges"), 0u);
  EXPECT_GE(requests_to("POST", "refresh"), 1u);
  auto devices = m_functions.devices();
  ASSERT_EQ(devices.size(), 1u);
  auto stored = keyring_credential();
  ASSERT_TRUE(stored) << "the keyring holds no device credential";
  EXPECT_EQ(stored->state, "active");
  EXPECT_EQ(stored->device_id, device.device_id);
  EXPECT_TRUE(stored->refresh_credential == devices.front().refresh_credential &&
              stored->refresh_credential != device.refresh_credential)
      << "the keyring does not hold the rotated refresh credential";
  std::optional<x_geometry> seen;
  ASSERT_TRUE(controls_reach(windowing::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
      << "the signed-in controls window is " << geometry_text(seen);

  const auto signed_out_before = stderr_lines_starting(k_signed_out_rendered).size();
  ASSERT_NO_FATAL_FAILURE(log_out_from_the_bar());
  EXPECT_TRUE(poll_until([&] {
    return stderr_lines_starting(k_signed_out_rendered).size() > signed_out_before;
  })) << "the page drew no signed-out panel after Log out\n"
      << program_stderr();
  // Sign-out ends the session locally first (the auth bridge may draw the signed-out panel then)
  // and sends the service's logout last, so the logout is waited for, not read once.
  EXPECT_TRUE(poll_until([&] {
    devices = m_functions.devices();
    return devices.size() == 1 && devices.front().logouts >= 1;
  })) << "the service saw no logout with the access token";
  devices = m_functions.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front().logouts, 1u) << "the service saw no logout with the access token";
  stored = keyring_credential();
  ASSERT_TRUE(stored) << "Log out removed the keyring's entry";
  EXPECT_EQ(stored->state, "tombstone");
  EXPECT_EQ(stored->device_id, device.device_id);
  EXPECT_TRUE(stored->refresh_credential.empty()) << "the tombstone keeps a refresh credential";
  EXPECT_EQ(rendered_statuses(stderr_lines_starting(k_rendered)).back(), "signed_out")
      << joined(rendered_statuses(stderr_lines_starting(k_rendered)));
  EXPECT_EQ(requests_to("POST", "challenges"), 0u)
      << "the panel started an authorization after Log out";
}

// The sign-in panel while a code waits for the phone's approval, which takes as long as the user
// does (up to the challenge's ten minutes): the live dot blinks and the countdown counts, and
// the program must cost next to nothing meanwhile. Its CPU over a few seconds, printed beside
// what each process ran, not asserted (the page tests hold that nothing runs between the
// panel's once-a-second steps); the screenshot shows the panel as it waits.
TEST_F(ProgramSignInTest, PrintsWhatTheProgramCostsWhileACodeWaitsForApproval) {
  auto settings = quillora::testing::device_auth_settings{};
  settings.approve_on_poll = k_approval_far_off;
  m_functions.set_device_auth(settings);
  start_and_wait_until_ready();
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_pending_rendered); }, 60s))
      << "the sign-in panel drew no challenge\n"
      << program_stderr();
  std::this_thread::sleep_for(k_pending_settle);
  const auto pid = m_program->pid();
  const auto before = read_cpu(pid);
  std::this_thread::sleep_for(k_pending_window);
  const auto after = read_cpu(pid);
  const auto use = cpu_between(before, after);
  const auto pss_mb = static_cast<double>(total_pss_kb(tree_memory(pid))) / 1024.0;
  std::printf(
      "[figure] sign-in panel waiting for approval: CPU of the program and all its descendants "
      "over %.1f s from %.1f s after its first drawing: %.0f ms, %.2f %% of one core (the "
      "scheduler's run time: %.2f %%; per process, ms: %s); PSS %.1f MB\n",
      use.wall_seconds, std::chrono::duration<double>(k_pending_settle).count(),
      1000 * use.cpu_seconds, use.cpu_percent(), use.run_percent(),
      run_ms_per_process(before, after).c_str(), pss_mb);
  keep_screenshot("sign-in-waiting-for-approval");
  // Still the one challenge, unapproved: the figure is of the waiting panel.
  EXPECT_EQ(rendered_statuses(stderr_lines_starting(k_rendered)),
            (std::vector<std::string>{"signed_out", "pending"}));
  EXPECT_EQ(requests_to("POST", "challenges"), 1u);
  EXPECT_EQ(requests_to("POST", "exchange"), 0u);
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
