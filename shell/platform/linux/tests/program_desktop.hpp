#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/linux/tests/fake_panel.hpp"
#include "shell/platform/linux/tests/x_pointer.hpp"
#include "shell/shell.hpp"
#include "testing/sanitized_build.hpp"

// The program test's means on the private desktop that the wrapper brings up, apart from the
// fixture: polling, child processes stopped by their pid, the X windows through the command-line
// tools, screenshots, and the session's panel.
namespace quillora::shell::gtk::testing_support {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Xvfb has no scaled monitors and the wrapper sets no GDK_SCALE: one device pixel per logical one.
inline constexpr double k_desktop_scale = 1.0;

// Whether this build runs under ThreadSanitizer, and under it or AddressSanitizer.
using quillora::testing::k_sanitized_build;
using quillora::testing::k_thread_sanitized_build;

// Polls `done` until it holds or the (generous) limit passes; returns done().
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
std::string file_text(const std::filesystem::path& path);
std::vector<std::string> text_lines(const std::string& text);
std::size_t count_of(const std::string& text, std::string_view what);
// "exit code N" or "signal N", for messages that say how a child ended.
std::string ending_text(int status);

// A child process with stdout and stderr in files, stopped by its pid: SIGTERM, then SIGKILL
// when it has not ended within a bound. Its standard input is /dev/null, or a pipe that
// write_line() feeds.
class child_process {
 public:
  // `env` holds "NAME=value" entries that replace or add to this process's environment.
  child_process(const std::vector<std::string>& argv, const std::filesystem::path& out,
                const std::filesystem::path& err, const std::vector<std::string>& env = {},
                bool with_input = false);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  [[nodiscard]] pid_t pid() const { return m_pid; }
  [[nodiscard]] bool running();
  // The wait status once the child ended within `limit`.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit);
  void signal(int number);
  // SIGTERM, then SIGKILL after 10 s; the wait status.
  std::optional<int> stop();
  // Writes `line` and a line end to the child's input; false without an input pipe or when the
  // child no longer reads it (SIGPIPE must be ignored).
  bool write_line(std::string_view line);

 private:
  void poll_status();

  pid_t m_pid = -1;
  int m_input = -1;
  std::optional<int> m_status;
};

// X windows, through the command-line tools ---------------------------------------------------

struct x_geometry {
  WindowBounds bounds;
  std::string map_state;  // "IsViewable", "IsUnMapped", "IsUnviewable"
};

// The rest of the line after the first `key` in `text`.
std::string after(const std::string& text, std::string_view key);
std::optional<x_geometry> geometry_of(const std::string& id);
// The program's own top-level windows with this title (the tray's fallback icon, for one, may
// carry the same title under another class).
std::vector<std::string> program_windows(const std::string& title);
// The work area as GDK reads it: the window manager's _NET_WORKAREA, else the whole screen.
WindowBounds desktop_work_area();
bool run_quietly(const std::string& command_line);
bool contains(const WindowBounds& box, std::int32_t x, std::int32_t y);
std::string text_of(const std::optional<WindowBounds>& box);
// "720x72": a size as window_changes names it.
std::string size_name(const WindowBounds& box);

// Captures the screen until two captures a quarter of a second apart differ in only a few pixels
// (an animated dot may still change), for at most 5 s: what the windows show once painted. The
// last capture, or none.
std::optional<screen_pixels> settled_screen();
// The settled screen once `area` is drawn: a tenth of its pixels at least differ from the root
// window's colour (the screen's top-left pixel, which no window of the tests covers). Under load
// a mapped window may stay unpainted for a while, which `settled_screen` alone would take for
// settled. At most 30 s; then the last capture, or none.
std::optional<screen_pixels> settled_screen_with_drawn(const WindowBounds& area);
// Captures the settled screen and keeps it as "<name>.png" in the screenshot folder:
// $QUILLORA_SCREENSHOT_DIR, else program_test_screenshots beside this test's executable, with one
// folder for the bare desktop and one for the desktop under a window manager (which sets the work
// area), as the suite runs on both. The capture, or none (and the test fails).
std::optional<screen_pixels> keep_screenshot(const std::string& name);
// Keeps `screen` so.
void keep_screenshot(const screen_pixels& screen, const std::string& name);

// The session's panel for every program of this binary: with no watcher, AppIndicator falls
// back to an XEmbed icon, which is not the desktop under test.
fake_panel& session_panel();

}  // namespace quillora::shell::gtk::testing_support
