#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/linux/tests/fake_panel.hpp"
#include "shell/platform/linux/tests/program_desktop.hpp"
#include "shell/platform/linux/tests/x_pointer.hpp"
#include "shell/shell.hpp"

// What the program test's cases share: the program (or its test build, program_probe) as a child
// process on the private desktop that the wrapper brings up, its stderr, its windows as the X
// server sees them, and its tray as the session's panel sees it. Every case starts a fresh
// program (or several, one after the other) and stops it by its pid.
namespace quillora::shell::gtk::testing_support {

inline constexpr std::string_view k_startup_prefix = "[quillora:startup] webview windows created=";
inline constexpr std::string_view k_controls_mounted =
    "[quillora:frontend] window=controls controls mounted";
// The controls page has shown a signed-in desktop (the program test build's).
inline constexpr std::string_view k_signed_in_rendered =
    "[quillora:auth-render] phase=after status=signed_in ";
// A page script (see ProgramTest::page_script) that answers whether the controls page shows its
// settings dialog.
inline constexpr std::string_view k_settings_dialog_open =
    R"(return document.querySelector("#settings-overlay").classList.contains("visible");)";

// What program_probe runs its pages against (see its source).
enum class probe_sign_in {
  signed_in,  // a signed-in desktop with a usage lease, so that a session can start
  program,    // the program's own: no device sign-in in this build
  // The program's own device sign-in and usage metering, against the servers that the test
  // names in `m_program_env` (SUPABASE_FUNCTIONS_URL, RTT_SERVER_URL).
  hosted,
};

// What a page's script settled with in program_probe: its value as JSON, or the error's text.
struct page_answer {
  bool ok = false;
  std::string text;
};

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The program itself when `path` is empty; its input is a pipe for probe_command() when
  // `with_input` is set.
  void start_program(std::string path = {}, bool with_input = false);
  // Starts the program's test build, which obeys the commands of probe_command() (its session
  // starts only when told). Started under the program's own name, which GTK gives its windows
  // as their class; once per test.
  void start_probe(probe_sign_in sign_in = probe_sign_in::signed_in);
  // One command line to the probe (see program_probe.cpp); false when it could not be written.
  bool probe_command(std::string_view line);
  // Runs `body` (JavaScript, the body of an async function, on one line) in the page of the
  // window `label` of the probe, and waits for what it settled with.
  page_answer page_script(std::string_view label, std::string_view body);
  // The probe's `stop`: its session is stopped as the controls page would stop it; returns once
  // the command answered, and fails the test unless it succeeded.
  void stop_probe_session();
  // The translations of the subtitle lines that the probe's overlay page draws, oldest first
  // (the panel may scroll the oldest out of its view); none when the page could not be read.
  std::optional<std::vector<std::string>> overlay_lines();
  // The subtitle updates the probe sent to the overlay, one a line: what a failed check of
  // overlay_lines() is to be read against.
  [[nodiscard]] std::string overlay_updates() const;
  // Clicks the middle of the element with this id in the probe's controls page, as a user does;
  // its box is read by a page script.
  void click_in_controls(std::string_view id);
  [[nodiscard]] std::string program_stderr() const;
  [[nodiscard]] bool stderr_has_line_starting(std::string_view prefix) const;
  [[nodiscard]] std::vector<std::string> stderr_lines_starting(std::string_view prefix) const;
  // Starts the program and waits until its setup ran and the controls page mounted, after which
  // its shortcuts are grabbed and its tray is built.
  void start_and_wait_until_ready();
  // The one window of the program with this title, once it exists.
  std::string window_titled(const std::string& title);
  static std::string title_of(std::string_view label);

  // Polls until the controls window shows at `bounds`; its geometry as last read goes to `seen`.
  bool controls_reach(const WindowBounds& bounds, std::optional<x_geometry>& seen);
  static std::string geometry_text(const std::optional<x_geometry>& geometry);
  // Polls until the controls window has kept one geometry for half a second: the state a user
  // then sees, whatever the page asked for on its way. None when it did not settle in time.
  std::optional<x_geometry> settled_controls();
  // What becomes of the controls window from now on (see window_changes).
  std::unique_ptr<window_changes> watch_controls();
  // Polls until `changes` holds `expected` in this order, with anything between them.
  static bool changes_pass(window_changes& changes, const std::vector<std::string>& expected);
  static std::string changes_text(window_changes& changes);

  // Waits until the controls page has drawn a sign-in state other than signed_out: the page
  // answers signed_out with a sign-in of its own, and draws its outcome (asking for the expanded
  // window again) when it comes. A failure of the test when that does not come in time.
  void wait_until_sign_in_settled();

  // The tray's "Toggle Overlay Status" while the controls window shows: it hides the window,
  // which the page does not show again once its sign-in has settled (waited for first), and
  // leaves the overlay uncovered, whatever the sign-in state. For the tests that need the overlay
  // uncovered; the window is seen settled unmapped.
  void hide_controls_with_the_tray();

  // Starts the probe and waits until its pages are up and the controls page has taken its first
  // sign-in state: the expanded window with the sign-in panel, or the compact bar signed in.
  void start_probe_at_rest(probe_sign_in sign_in);
  // The tray's Show Controls, then the state the window settles in, which goes to `settled` when
  // given. The window is placed compact; while the desktop is not signed in the page asks for the
  // expanded window again at once, and the compact bar in between may never be drawn.
  void show_controls_from_the_tray(std::optional<x_geometry>* settled = nullptr);
  // The settings shortcut, then the expanded window that the dialog opens in.
  void open_settings_with_the_shortcut();

  // A window beneath the overlay that prints the clicks it gets, started before the program.
  void start_click_target();
  [[nodiscard]] std::size_t target_presses() const;

  // The program's tray item as the session's panel sees it, with its menu.
  struct tray_menu {
    panel_item item;
    std::string path;
    std::vector<panel_menu_entry> entries;

    // Picks the entry with this label, as a user does; true when the item answered.
    [[nodiscard]] bool click(std::string_view label) const;
  };
  // The item the program registered, once its menu has its Quit entry. When that does not come
  // in time, none, and the test fails with the step that was missing and the program's stderr
  // (where AppIndicator says why it gave up on the panel).
  std::optional<tray_menu> wait_for_tray_menu();

  std::filesystem::path m_dir;
  // Added to the environment of every program the test starts.
  std::vector<std::string> m_program_env;
  steady::time_point m_started_at;
  std::unique_ptr<child_process> m_program;
  std::unique_ptr<child_process> m_target;
  std::string m_target_window;
  std::int32_t m_target_x = 0;
  std::int32_t m_target_y = 0;
  // The number of the last page script sent to the probe.
  int m_scripts = 0;
};

}  // namespace quillora::shell::gtk::testing_support
