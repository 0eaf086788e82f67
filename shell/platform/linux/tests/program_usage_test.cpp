// Usage metering in the program's test build (program_probe in its hosted set-up: the program as
// main.cpp builds it, configured through the environment, with only the provider connector's
// address its own), against the fake hosted functions and the
// fake relay that the test runs on 127.0.0.1: the desktop signs in from the keyring, the bar and
// the settings dialog show the account's time as the service's summary has it, Start pressed on
// the keyboard runs a metered session, and when the service reports the lease exhausted at its
// second heartbeat the session ends on its own and the page shows it. What the program costs at
// rest, with the time shown and after the exhaustion, is printed beside its floor (empty web
// views on the same display), not asserted. Screenshots of each state are kept. Every secret the
// fake issued is looked for in the program's stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_context/application_context.hpp"
#include "backend/events/page_names.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/hosted_program_fixture.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "testing/beside_this_program.hpp"
#include "testing/pulse_daemon.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// The account's time at the service: two heartbeats of 15 s use it up.
constexpr std::uint64_t k_available_seconds = 30;
// The gauge and the settings dialog's usage line, as a page script reads them.
constexpr std::string_view k_read_usage =
    R"(const g = document.getElementById("usage-status"); return [g.getAttribute("data-usage-phase"), )"
    R"(g.getAttribute("title"), document.getElementById("usage-detail").textContent, )"
    R"(document.getElementById("stt-toggle").textContent, )"
    R"(document.getElementById("stt-toggle").disabled, )"
    R"(document.getElementById("stt-status-text").textContent];)";

class ProgramUsageTest : public HostedProgramTest {
 protected:
  ProgramUsageTest() { m_usage.available_seconds = k_available_seconds; }

  // The gauge's phase and title, the usage line, the button's text and whether it is disabled,
  // and the status line, as the page has them (a JSON array), once `done` holds of that text.
  std::string usage_reads(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds limit = 20s) {
    std::string last;
    (void)poll_until(
        [&] {
          last = page_script(events::k_controls_label, k_read_usage).text;
          return done(last);
        },
        limit);
    return last;
  }

  // The probe's event lines for the controls window, by event name, from the first whose
  // payload holds `from` on.
  std::vector<std::string> controls_events_from(std::string_view from) const {
    std::vector<std::string> out;
    bool started = false;
    for (const auto& line : stderr_lines_starting("[probe] event controls ")) {
      if (!started && line.find(from) == std::string::npos)
        continue;
      started = true;
      const auto rest = line.substr(std::string_view("[probe] event controls ").size());
      out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
  }
};

TEST_F(ProgramUsageTest, ASessionOnTheAccountsTimeEndsWhenTheServiceReportsItExhausted) {
  // A tone in the microphone (the default source is the monitor of "micfeed").
  quillora::testing::pulse_daemon pulse;
  ASSERT_TRUE(pulse.start()) << "the private PulseAudio server did not start";
  ASSERT_TRUE(pulse.play_tone("micfeed", 1000));
  start_probe(probe_sign_in::hosted);
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting("[probe] pages up"); }, 60s))
      << program_stderr();
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_signed_in_rendered); }, 60s))
      << "the page drew no signed-in bar\n"
      << program_stderr();
  std::optional<x_geometry> seen;
  ASSERT_TRUE(controls_reach(windowing::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
      << "the signed-in controls window is " << geometry_text(seen);

  // The account's time from the service's summary, and a start allowed.
  const auto ready = usage_reads([](const std::string& text) {
    return text.find(R"("stopped","Usage ready","0:30 remaining.","Start",false)") !=
           std::string::npos;
  });
  EXPECT_NE(ready.find(R"("stopped","Usage ready","0:30 remaining.","Start",false)"),
            std::string::npos)
      << ready;
  keep_screenshot("usage-ready-bar");
  print_rest_figure("signed in with the account's time shown");
  ASSERT_NO_FATAL_FAILURE(open_settings_with_the_shortcut());
  ASSERT_TRUE(poll_until([&] {
    return page_script(events::k_controls_label, k_settings_dialog_open).text == "true";
  }));
  keep_screenshot("usage-remaining-time-in-settings");
  ASSERT_NO_FATAL_FAILURE(click_in_controls("btn-settings-cancel"));
  ASSERT_TRUE(controls_reach(windowing::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
      << "the settings dialog's Cancel left the controls window " << geometry_text(seen);

  // Start on the keyboard: a lease at the service, the temporary key bought with its proof, the
  // session running and the gauge active.
  ASSERT_NO_FATAL_FAILURE(press_start_on_the_keyboard());
  const auto active = usage_reads(
      [](const std::string& text) {
        return text.find(R"("active","Usage active")") != std::string::npos &&
               text.find(R"("Stop",false,"STT: connected")") != std::string::npos;
      },
      30s);
  EXPECT_NE(active.find(R"("active","Usage active")"), std::string::npos) << active;
  EXPECT_NE(active.find(R"("Stop",false,"STT: connected")"), std::string::npos) << active;
  auto leases = m_functions.leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].device_id, m_device.device_id);
  EXPECT_EQ(leases[0].status, "active");
  ASSERT_EQ(m_relay.http().request_count(), 1u);
  EXPECT_TRUE(m_relay.http().request(0).header("Authorization") ==
              "Bearer " + leases[0].bootstrap_proof)
      << "the temporary key was not asked for with the lease's bootstrap proof";
  keep_screenshot("usage-active");

  // The second heartbeat, some 30 s after the start, finds the time used up: the session ends on
  // its own and the page shows no usage left.
  ASSERT_TRUE(poll_until(
      [&] { return stderr_has_line_starting("[probe] event controls usage://exhausted "); }, 60s))
      << "no usage://exhausted came\n"
      << program_stderr();
  const auto exhausted = usage_reads([](const std::string& text) {
    return text.find(R"("exhausted","No usage available","No usage remains.","Start",)") !=
           std::string::npos;
  });
  EXPECT_NE(exhausted.find(R"("exhausted","No usage available","No usage remains.","Start",)"),
            std::string::npos)
      << exhausted;
  const auto order = controls_events_from(R"("phase":"exhausted")");
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"usage://state", "usage://exhausted", "session://state"}));
  const auto idle = stderr_lines_starting("[probe] event controls session://state ");
  ASSERT_FALSE(idle.empty());
  EXPECT_NE(idle.back().find(R"("phase":"idle")"), std::string::npos) << idle.back();
  keep_screenshot("usage-exhausted");
  print_rest_figure("after the account's time ran out");

  leases = m_functions.leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].heartbeats, 2u);
  EXPECT_EQ(leases[0].stops, 1u) << "the service saw no stop, or more than one";

  // The floor of both figures, on the same display.
  m_program.reset();
  print_rest_floor();
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
