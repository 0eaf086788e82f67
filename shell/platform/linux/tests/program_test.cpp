// The program itself, started as a child process on the private desktop that the wrapper brings
// up: what it writes on stderr, its windows as the X server sees them, the clicks through the
// overlay, its two global shortcuts, its tray as a panel sees it, how it ends, the overlay
// page's storage from one run to the next as the screen shows it, and, in the program's test build
// with stand-ins for its servers, one spoken line of a live session on the screen and in a sound
// server of the test's own. Every test starts a fresh program (or several, one after the other)
// and stops it by its pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_context/application_context.hpp"
#include "backend/app_shell/shortcuts.hpp"
#include "backend/app_shell/window_placement.hpp"
#include "shell/platform/linux/tests/fake_panel.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "shell/platform/linux/tests/x_pointer.hpp"
#include "testing/beside_this_program.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/pulse_daemon.hpp"

extern char** environ;

namespace quillora::shell::gtk::testing_support {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::string_view k_startup_prefix = "[quillora:startup] webview windows created=";
constexpr std::string_view k_frontend_prefix = "[quillora:frontend] ";
constexpr std::string_view k_controls_bootstrap =
    "[quillora:frontend] window=controls bootstrap readyState=";
constexpr std::string_view k_controls_mounted =
    "[quillora:frontend] window=controls controls mounted";
constexpr std::string_view k_controls_prefix = "[quillora:controls] ";
// The controls page has shown a signed-in desktop (the program test build's).
constexpr std::string_view k_signed_in_rendered =
    "[quillora:auth-render] phase=after status=signed_in ";
// Xvfb has no scaled monitors and the wrapper sets no GDK_SCALE: one device pixel per logical one.
constexpr double k_desktop_scale = 1.0;

// Polls `done` until it holds or the (generous) limit passes; returns done().
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = steady::now() + limit;
  while (!done()) {
    if (steady::now() >= end)
      return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++count;
  return count;
}

// "exit code N" or "signal N", for messages that say how a child ended.
std::string ending_text(int status) {
  if (WIFEXITED(status))
    return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A child process with stdout and stderr in files, stopped by its pid: SIGTERM, then SIGKILL
// when it has not ended within a bound.
class child_process {
 public:
  // `env` holds "NAME=value" entries that replace or add to this process's environment.
  child_process(const std::vector<std::string>& argv, const std::filesystem::path& out,
                const std::filesystem::path& err, const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
        return text.substr(0, text.find('=') + 1) == given.substr(0, given.find('=') + 1);
      });
      if (!replaced)
        entries.emplace_back(text);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& entry : entries)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int failed = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
      throw std::runtime_error("cannot start " + argv[0]);
  }
  ~child_process() { stop(); }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  [[nodiscard]] pid_t pid() const { return m_pid; }
  [[nodiscard]] bool running() {
    poll_status();
    return !m_status;
  }
  // The wait status once the child ended within `limit`.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit) {
    poll_until([&] { return !running(); }, limit);
    return m_status;
  }
  void signal(int number) {
    if (running())
      ::kill(m_pid, number);
  }
  // SIGTERM, then SIGKILL after 10 s; the wait status.
  std::optional<int> stop() {
    signal(SIGTERM);
    if (!wait_for_end(10s)) {
      ::kill(m_pid, SIGKILL);
      wait_for_end(10s);
    }
    return m_status;
  }

 private:
  void poll_status() {
    if (m_status)
      return;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
      m_status = status;
  }

  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// X windows, through the command-line tools ---------------------------------------------------

struct x_geometry {
  WindowBounds bounds;
  std::string map_state;  // "IsViewable", "IsUnMapped", "IsUnviewable"
};

std::string after(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string::npos)
    return {};
  const auto start = at + key.size();
  return text.substr(start, text.find('\n', start) - start);
}

std::optional<x_geometry> geometry_of(const std::string& id) {
  const auto info = command_output("xwininfo -id " + id);
  if (!info)
    return std::nullopt;
  x_geometry out;
  out.bounds.x = std::stoi(after(*info, "Absolute upper-left X:"));
  out.bounds.y = std::stoi(after(*info, "Absolute upper-left Y:"));
  out.bounds.width = static_cast<std::uint32_t>(std::stoul(after(*info, "Width:")));
  out.bounds.height = static_cast<std::uint32_t>(std::stoul(after(*info, "Height:")));
  const auto state = after(*info, "Map State: ");
  out.map_state = state;
  return out;
}

// The program's own top-level windows with this title (the tray's fallback icon, for one, may
// carry the same title under another class).
std::vector<std::string> program_windows(const std::string& title) {
  std::vector<std::string> out;
  const auto found = command_output("xdotool search --name '^" + title + "$'");
  for (const auto& id : text_lines(found.value_or(""))) {
    const auto wm_class = command_output("xprop -id " + id + " WM_CLASS").value_or("");
    if (wm_class.find("= \"quillora\", ") != std::string::npos)
      out.push_back(id);
  }
  return out;
}

// The work area as GDK reads it: the window manager's _NET_WORKAREA, else the whole screen.
WindowBounds desktop_work_area() {
  const auto property = command_output("xprop -root _NET_WORKAREA").value_or("");
  long x = 0, y = 0, width = 0, height = 0;
  const auto values = after(property, "= ");
  if (std::sscanf(values.c_str(), "%ld, %ld, %ld, %ld", &x, &y, &width, &height) == 4)
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  const auto root = command_output("xwininfo -root").value_or("");
  return {0, 0, static_cast<std::uint32_t>(std::stoul(after(root, "Width:"))),
          static_cast<std::uint32_t>(std::stoul(after(root, "Height:")))};
}

// The top-level window that takes the pointer at (x, y), after moving it there. xdotool's
// connection is synced when it closes, so the move is done once it returns.
std::optional<x_window_id> toplevel_under(std::int32_t x, std::int32_t y) {
  if (!command_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)))
    return std::nullopt;
  return toplevel_under_pointer();
}

std::optional<x_window_id> toplevel_of_id(const std::string& id) {
  if (id.empty())
    return std::nullopt;
  return toplevel_of(std::stoull(id, nullptr, 0));
}

bool run_quietly(const std::string& command_line) {
  return command_output(command_line).has_value();
}

// Memory ----------------------------------------------------------------------------------------

std::map<pid_t, std::vector<pid_t>> process_children() {
  std::map<pid_t, std::vector<pid_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto stat = file_text(entry.path() / "stat");
    // The command name may hold spaces and parentheses; the fields after it may not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
      out[parent].push_back(std::stoi(name));
  }
  return out;
}

struct process_memory {
  pid_t pid = 0;
  std::string name;
  long pss_kb = 0;
};

// The proportional set size of `root` and every descendant.
std::vector<process_memory> tree_memory(pid_t root) {
  const auto children = process_children();
  std::vector<process_memory> out;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    process_memory memory{pid, text_lines(file_text(dir / "comm")).front(), 0};
    memory.pss_kb = std::atol(after(file_text(dir / "smaps_rollup"), "Pss:").c_str());
    out.push_back(memory);
    if (const auto found = children.find(pid); found != children.end())
      pending.insert(pending.end(), found->second.begin(), found->second.end());
  }
  return out;
}

// The overlay's page on screen ------------------------------------------------------------------

// The compositor blends the overlay over the gray it paints the bare root with. The subtitle
// panel's near-black, mostly opaque box stays dark over it; its border, its shadow and the
// amber click-through indicator do not.
bool dark(std::uint32_t rgb) {
  constexpr std::uint32_t limit = 64;
  return (rgb >> 16 & 0xff) < limit && (rgb >> 8 & 0xff) < limit && (rgb & 0xff) < limit;
}
bool amber(std::uint32_t rgb) {
  const auto r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
  return r > 200 && g > 110 && g < 190 && b < 80;
}

bool contains(const WindowBounds& box, std::int32_t x, std::int32_t y) {
  return x >= box.x && y >= box.y && x < box.x + static_cast<std::int32_t>(box.width) &&
         y < box.y + static_cast<std::int32_t>(box.height);
}

std::string text_of(const std::optional<WindowBounds>& box) {
  if (!box)
    return "none";
  return std::to_string(box->width) + "x" + std::to_string(box->height) + " at " +
         std::to_string(box->x) + "," + std::to_string(box->y);
}

// The subtitle panel's box on the screen: the rows and columns of the area `within` (less the
// controls bar, which is as dark) where dark pixels form a panel-wide run. The panel is at least
// 320 px wide and 82 px high, which no text or stray pixel reaches; its rounded corners lie
// within the box. None while no panel shows.
std::optional<WindowBounds> panel_on_screen(const screen_pixels& screen, const WindowBounds& within,
                                            const WindowBounds& controls) {
  constexpr int least_row = 200, least_column = 50;
  const auto left = std::max(within.x, 0), top = std::max(within.y, 0);
  const auto right = std::min(within.x + static_cast<std::int32_t>(within.width), screen.width);
  const auto bottom = std::min(within.y + static_cast<std::int32_t>(within.height), screen.height);
  const auto counted = [&](std::int32_t x, std::int32_t y) {
    return !contains(controls, x, y) && dark(screen.at(x, y));
  };
  std::int32_t first_row = -1, last_row = -1;
  for (auto y = top; y < bottom; ++y) {
    int count = 0;
    for (auto x = left; x < right; ++x)
      count += counted(x, y) ? 1 : 0;
    if (count >= least_row) {
      first_row = first_row < 0 ? y : first_row;
      last_row = y;
    }
  }
  if (first_row < 0)
    return std::nullopt;
  std::int32_t first_column = -1, last_column = -1;
  for (auto x = left; x < right; ++x) {
    int count = 0;
    for (auto y = first_row; y <= last_row; ++y)
      count += counted(x, y) ? 1 : 0;
    if (count >= least_column) {
      first_column = first_column < 0 ? x : first_column;
      last_column = x;
    }
  }
  if (first_column < 0)
    return std::nullopt;
  return app_shell::bounds_from_edges(first_column, first_row, last_column + 1, last_row + 1);
}

// `box` grown by a margin on every side, within `area`: where to look for a panel expected at
// `box`. Where the panel was drawn before can stay on the screen for a while after it moved (seen
// under the compositor), and those places must lie outside.
WindowBounds near(const WindowBounds& box, const WindowBounds& area) {
  constexpr std::int32_t margin = 40;
  return app_shell::bounds_from_edges(
      std::max(box.x - margin, area.x), std::max(box.y - margin, area.y),
      std::min(box.x + static_cast<std::int32_t>(box.width) + margin,
               area.x + static_cast<std::int32_t>(area.width)),
      std::min(box.y + static_cast<std::int32_t>(box.height) + margin,
               area.y + static_cast<std::int32_t>(area.height)));
}

// Whether the click-through indicator ("Click-Through OFF"), the amber pill at the top of the
// overlay, shows: the page has taken the state in which the panel can be dragged.
bool indicator_on_screen(const screen_pixels& screen, const WindowBounds& overlay) {
  int count = 0;
  for (auto y = std::max(overlay.y, 0); y < std::min(overlay.y + 60, screen.height); ++y) {
    for (auto x = std::max(overlay.x, 0);
         x < std::min(overlay.x + static_cast<std::int32_t>(overlay.width), screen.width); ++x)
      count += amber(screen.at(x, y)) ? 1 : 0;
  }
  return count >= 100;
}

// The subtitle text, white on the panel's near-black: pixels the panel's own border, shadow and
// blur never reach.
bool bright(std::uint32_t rgb) {
  return (rgb >> 16 & 0xff) > 200 && (rgb >> 8 & 0xff) > 200 && (rgb & 0xff) > 200;
}

// The bright pixels of `box` less a margin on every side (the panel's rounded border).
int bright_pixels_within(const screen_pixels& screen, const WindowBounds& box) {
  constexpr std::int32_t inset = 6;
  int count = 0;
  for (auto y = std::max(box.y + inset, 0);
       y < std::min(box.y + static_cast<std::int32_t>(box.height) - inset, screen.height); ++y) {
    for (auto x = std::max(box.x + inset, 0);
         x < std::min(box.x + static_cast<std::int32_t>(box.width) - inset, screen.width); ++x)
      count += bright(screen.at(x, y)) ? 1 : 0;
  }
  return count;
}

// The fixture -----------------------------------------------------------------------------------

// The session's panel for every program of this binary: with no watcher, AppIndicator falls
// back to an XEmbed icon, which is not the desktop under test.
fake_panel& session_panel() {
  static fake_panel panel;
  return panel;
}

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(session_panel().wait_until_owned(20s)); }

  void SetUp() override {
    char pattern[] = "/tmp/quillora-program.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    session_panel().forget_items();
  }
  void TearDown() override {
    m_program.reset();
    m_target.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  void start_program(
      std::string path = quillora::testing::beside_this_program(QUILLORA_PROGRAM_PATH)) {
    m_started_at = steady::now();
    m_program = std::make_unique<child_process>(std::vector<std::string>{std::move(path)},
                                                m_dir / "program.out", m_dir / "program.err",
                                                m_program_env);
  }
  // Starts the program's test build, whose session starts once the file `go` exists. Started
  // under the program's own name, which GTK gives its windows as their class; once per test.
  void start_probe(const std::filesystem::path& go) {
    m_program_env = {"QUILLORA_PROBE_GO=" + go.string()};
    const auto probe = m_dir / "quillora";
    std::filesystem::create_symlink(
        quillora::testing::beside_this_program(QUILLORA_PROGRAM_PROBE_PATH), probe);
    start_program(probe.string());
  }
  [[nodiscard]] std::string program_stderr() const { return file_text(m_dir / "program.err"); }
  [[nodiscard]] bool stderr_has_line_starting(std::string_view prefix) const {
    return !stderr_lines_starting(prefix).empty();
  }
  [[nodiscard]] std::vector<std::string> stderr_lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : text_lines(program_stderr())) {
      if (line.starts_with(prefix))
        out.push_back(std::move(line));
    }
    return out;
  }
  // Starts the program and waits until its setup ran and the controls page mounted, after which
  // its shortcuts are grabbed and its tray is built.
  void start_and_wait_until_ready() {
    start_program();
    ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_controls_mounted); }, 60s))
        << program_stderr();
    ASSERT_TRUE(stderr_has_line_starting(k_startup_prefix)) << program_stderr();
  }
  // The one window of the program with this title, once it exists.
  std::string window_titled(const std::string& title) {
    std::vector<std::string> found;
    poll_until([&] {
      found = program_windows(title);
      return !found.empty();
    });
    EXPECT_EQ(found.size(), 1u) << title;
    return found.empty() ? std::string{} : found.front();
  }
  static std::string title_of(std::string_view label) {
    for (const auto& window : app_context::make_application_description().windows) {
      if (window.label == label)
        return window.title;
    }
    return {};
  }

  // Polls until the controls window shows at `bounds`; its geometry as last read goes to `seen`.
  bool controls_reach(const WindowBounds& bounds, std::optional<x_geometry>& seen) {
    const auto controls = window_titled(title_of(app_shell::k_controls_label));
    return poll_until([&] {
      seen = geometry_of(controls);
      return seen && seen->bounds == bounds && seen->map_state == "IsViewable";
    });
  }
  // This build has no device sign-in, so the controls page, once mounted, shows its sign-in panel
  // and asks for the expanded window; the tray's Show Controls brings the compact bar back (and
  // tells the page to close its settings). For the tests that need the overlay uncovered.
  void compact_controls() {
    const auto work_area = desktop_work_area();
    std::optional<x_geometry> seen;
    ASSERT_TRUE(controls_reach(app_shell::expanded_bounds(work_area, k_desktop_scale), seen))
        << "the controls window is not expanded after the mount: " << geometry_text(seen);
    const auto tray = wait_for_tray_menu();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->click("Show Controls"));
    ASSERT_TRUE(controls_reach(app_shell::compact_bounds(work_area, k_desktop_scale), seen))
        << "Show Controls left the controls window " << geometry_text(seen);
  }
  static std::string geometry_text(const std::optional<x_geometry>& geometry) {
    return geometry ? text_of(geometry->bounds) + " " + geometry->map_state : "unknown";
  }

  // A window beneath the overlay that prints the clicks it gets, started before the program.
  void start_click_target() {
    m_target = std::make_unique<child_process>(
        std::vector<std::string>{"stdbuf", "-oL", "xev", "-name", "quillora-click-target",
                                 "-geometry", "300x200+400+200", "-event", "button"},
        m_dir / "xev.out", m_dir / "xev.err");
    std::optional<x_geometry> geometry;
    ASSERT_TRUE(poll_until([&] {
      const auto found = text_lines(
          command_output("xdotool search --name '^quillora-click-target$'").value_or(""));
      if (found.size() != 1)
        return false;
      m_target_window = found.front();
      geometry = geometry_of(m_target_window);
      return geometry && geometry->map_state == "IsViewable";
    })) << "no click target";
    m_target_x = geometry->bounds.x + static_cast<std::int32_t>(geometry->bounds.width / 2);
    m_target_y = geometry->bounds.y + static_cast<std::int32_t>(geometry->bounds.height / 2);
  }
  [[nodiscard]] std::size_t target_presses() const {
    return count_of(file_text(m_dir / "xev.out"), "ButtonPress event");
  }

  // The program's tray item as the session's panel sees it, with its menu.
  struct tray_menu {
    panel_item item;
    std::string path;
    std::vector<panel_menu_entry> entries;

    // Picks the entry with this label, as a user does; true when the item answered.
    [[nodiscard]] bool click(std::string_view label) const {
      const auto found = std::find_if(entries.begin(), entries.end(),
                                      [&](const panel_menu_entry& e) { return e.label == label; });
      return found != entries.end() && session_panel().click(item, path, found->id);
    }
  };
  // The item the program registered, once its menu has its Quit entry. When that does not come
  // in time, none, and the test fails with the step that was missing and the program's stderr
  // (where AppIndicator says why it gave up on the panel).
  std::optional<tray_menu> wait_for_tray_menu() {
    auto& panel = session_panel();
    const auto item = panel.wait_for_item(30s);
    if (!item) {
      ADD_FAILURE() << "no tray item registered with the panel within 30 s; the program's stderr:\n"
                    << program_stderr();
      return std::nullopt;
    }
    tray_menu out{*item, {}, {}};
    // Each read is a call to the program, which a loaded machine may answer late: retried, the
    // menu's path too, until the limit.
    const bool has_quit = poll_until(
        [&] {
          if (out.path.empty())
            out.path = panel.menu_path(out.item);
          if (out.path.empty())
            return false;
          out.entries = panel.menu(out.item, out.path);
          return std::any_of(out.entries.begin(), out.entries.end(),
                             [](const panel_menu_entry& entry) { return entry.label == "Quit"; });
        },
        30s);
    if (!has_quit) {
      std::string seen;
      for (const auto& entry : out.entries)
        seen += " [" + entry.text() + "]";
      ADD_FAILURE() << (out.path.empty() ? "the tray item's menu path could not be read"
                                         : "the tray menu has no Quit entry; it shows" + seen)
                    << "\nthe program's stderr:\n"
                    << program_stderr();
      return std::nullopt;
    }
    return out;
  }

  std::filesystem::path m_dir;
  // Added to the environment of every program the test starts.
  std::vector<std::string> m_program_env;
  steady::time_point m_started_at;
  std::unique_ptr<child_process> m_program;
  std::unique_ptr<child_process> m_target;
  std::string m_target_window;
  std::int32_t m_target_x = 0;
  std::int32_t m_target_y = 0;
};

TEST_F(ProgramTest, StartsWithItsLineItsThreeWindowsAndTheirPlaces) {
  start_and_wait_until_ready();
  const auto description = app_context::make_application_description();

  std::vector<std::string> labels;
  for (const auto& window : description.windows)
    labels.push_back(window.label);
  ASSERT_EQ(labels.size(), 3u);
  // The shell's window map decides the order of the labels; the text around them is fixed.
  std::sort(labels.begin(), labels.end());
  std::vector<std::string> accepted;
  do {
    accepted.push_back(std::string(k_startup_prefix) + "[\"" + labels[0] + "\", \"" + labels[1] +
                       "\", \"" + labels[2] + "\"]");
  } while (std::next_permutation(labels.begin(), labels.end()));

  const auto work_area = desktop_work_area();
  // The controls window: placed compact by the setup, then expanded by its page, which shows the
  // sign-in panel while no desktop is signed in (compact_controls checks the compact place).
  const auto controls_place = app_shell::expanded_bounds(work_area, k_desktop_scale);
  for (const auto& window : description.windows) {
    SCOPED_TRACE(window.label);
    const auto id = window_titled(window.title);
    ASSERT_FALSE(id.empty());
    std::optional<x_geometry> geometry;
    if (window.label == app_shell::k_overlay_label || window.label == app_shell::k_controls_label) {
      // Placed after creation: polled, as a window manager applies it later.
      const auto expected = window.label == app_shell::k_overlay_label ? work_area : controls_place;
      EXPECT_TRUE(poll_until([&] {
        geometry = geometry_of(id);
        return geometry && geometry->bounds == expected;
      })) << "at "
          << (geometry ? geometry->bounds.x : -1) << "," << (geometry ? geometry->bounds.y : -1)
          << " " << (geometry ? geometry->bounds.width : 0) << "x"
          << (geometry ? geometry->bounds.height : 0);
    } else {
      geometry = geometry_of(id);
      ASSERT_TRUE(geometry);
      EXPECT_EQ(geometry->bounds.width, window.width);
      EXPECT_EQ(geometry->bounds.height, window.height);
    }
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->map_state, window.visible ? "IsViewable" : "IsUnMapped");
  }
  ASSERT_NO_FATAL_FAILURE(compact_controls());

  const auto ending = m_program->stop();
  ASSERT_TRUE(ending);
  const auto lines = text_lines(program_stderr());
  std::vector<std::string> startup_lines;
  std::vector<std::string> frontend_lines;
  for (const auto& line : lines) {
    if (line.starts_with(k_startup_prefix))
      startup_lines.push_back(line);
    if (line.starts_with(k_frontend_prefix))
      frontend_lines.push_back(line);
  }
  ASSERT_EQ(startup_lines.size(), 1u) << program_stderr();
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), startup_lines.front()), accepted.end())
      << startup_lines.front();
  EXPECT_EQ(
      std::count_if(frontend_lines.begin(), frontend_lines.end(),
                    [](const std::string& line) { return line.starts_with(k_controls_bootstrap); }),
      1);
  // Only the controls page may write diagnostics: the overlay's and the audio page's are refused.
  for (const auto& line : frontend_lines)
    EXPECT_TRUE(line.starts_with("[quillora:frontend] window=controls ")) << line;
}

TEST_F(ProgramTest, TheClickThroughShortcutDecidesWhetherTheOverlayTakesClicks) {
  start_click_target();
  start_and_wait_until_ready();
  ASSERT_NO_FATAL_FAILURE(compact_controls());
  const auto overlay = toplevel_of_id(window_titled(title_of(app_shell::k_overlay_label)));
  const auto target = toplevel_of_id(m_target_window);
  ASSERT_TRUE(overlay && target);
  ASSERT_NE(overlay, target);
  const auto click = [&] {
    return run_quietly("xdotool mousemove " + std::to_string(m_target_x) + " " +
                       std::to_string(m_target_y) + " click 1");
  };
  const auto pointer_reaches = [&](const std::optional<x_window_id>& window) {
    return poll_until([&] { return toplevel_under(m_target_x, m_target_y) == window; });
  };
  // xdotool's Ctrl+Shift+T, as the program's accelerator names it.
  ASSERT_EQ(app_shell::k_click_through_shortcut, "CommandOrControl+Shift+T");

  // At start the overlay lets the mouse through.
  ASSERT_TRUE(pointer_reaches(target)) << "the overlay holds the pointer at start";
  ASSERT_TRUE(click());
  ASSERT_TRUE(poll_until([&] { return target_presses() >= 1; })) << "no click came through";

  ASSERT_TRUE(run_quietly("xdotool key ctrl+shift+t"));
  ASSERT_TRUE(pointer_reaches(overlay)) << "the overlay did not take the pointer";
  ASSERT_TRUE(click());

  ASSERT_TRUE(run_quietly("xdotool key ctrl+shift+t"));
  ASSERT_TRUE(pointer_reaches(target)) << "the pass-through did not come back";
  ASSERT_TRUE(click());
  // The X server hands a window its events in order: once the third click is in, the second
  // would have been printed before it had it come through.
  ASSERT_TRUE(poll_until([&] { return target_presses() >= 2; })) << "no click came through";
  EXPECT_EQ(target_presses(), 2u) << "the overlay let a click through while it took clicks";
}

TEST_F(ProgramTest, TheSettingsShortcutExpandsTheControlsBar) {
  start_and_wait_until_ready();
  ASSERT_NO_FATAL_FAILURE(compact_controls());
  const auto controls = window_titled(title_of(app_shell::k_controls_label));
  const auto work_area = desktop_work_area();
  const auto compact = app_shell::compact_bounds(work_area, k_desktop_scale);
  const auto expanded = app_shell::expanded_bounds(work_area, k_desktop_scale);
  ASSERT_NE(compact, expanded);
  std::optional<x_geometry> geometry;
  ASSERT_TRUE(poll_until([&] {
    geometry = geometry_of(controls);
    return geometry && geometry->bounds == compact;
  }));

  ASSERT_EQ(app_shell::k_settings_shortcut, "CommandOrControl+Shift+A");
  ASSERT_TRUE(run_quietly("xdotool key ctrl+shift+a"));
  EXPECT_TRUE(poll_until([&] {
    geometry = geometry_of(controls);
    return geometry && geometry->bounds == expanded && geometry->map_state == "IsViewable";
  })) << "at "
      << geometry->bounds.x << "," << geometry->bounds.y << " " << geometry->bounds.width << "x"
      << geometry->bounds.height;
}

TEST_F(ProgramTest, TheTrayRegistersAndItsQuitEndsTheProgramWithCodeZero) {
  start_and_wait_until_ready();
  const auto tray = wait_for_tray_menu();
  ASSERT_TRUE(tray);
  std::vector<std::string> texts;
  for (const auto& entry : tray->entries)
    texts.push_back(entry.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"Show Controls", "Toggle Overlay Status",
                                             "Toggle Click-Through", "---", "Quit"}));

  ASSERT_TRUE(tray->click("Quit"));
  const auto clicked_at = steady::now();
  // Generous for a loaded machine; the figure printed below is what the user waits.
  const auto ending = m_program->wait_for_end(20s);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - clicked_at);
  std::printf("[figure] tray Quit to the end of the program: %lld ms\n",
              static_cast<long long>(waited.count()));
  ASSERT_TRUE(ending) << "still running 20 s after Quit";
  EXPECT_EQ(ending_text(*ending), "exit code 0");
}

TEST_F(ProgramTest, TerminationSignalsEndTheProgramWithCodeZero) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    start_and_wait_until_ready();
    m_program->signal(number);
    const auto ending = m_program->wait_for_end(20s);
    ASSERT_TRUE(ending) << "still running 20 s after the signal";
    EXPECT_EQ(ending_text(*ending), "exit code 0");
    m_program.reset();
  }
}

// The subtitle panel's place lives in the overlay page's local storage, which the panel writes
// when a drag ends. Each run but the last drags the panel and ends the program a moment after
// the release, one way of ending per run; the next run must show the panel where it was left.
// The program ends its process at once after its shutdown, so what WebKit had not written by
// then would be lost.
TEST_F(ProgramTest, ThePanelIsWhereTheLastRunLeftItEvenWhenItEndedRightAfterTheDrag) {
  m_program_env = {"XDG_DATA_HOME=" + (m_dir / "data").string(),
                   "XDG_CACHE_HOME=" + (m_dir / "cache").string()};
  enum class ending_way { tray_quit, sigterm };
  struct ending {
    ending_way way;
    const char* name;
    std::int32_t dx;
    std::int32_t dy;
  };
  // Each drag takes the panel further up than its height and the search margin, so that none
  // of its earlier places (the style sheet's first placement among them) is near the new one.
  const std::vector<ending> endings{{ending_way::tray_quit, "the tray's Quit", -100, -300},
                                    {ending_way::sigterm, "SIGTERM", 150, -170}};
  // Long enough for the release to reach the page, short next to any delay of a write.
  constexpr auto release_to_end = 150ms;
  ASSERT_EQ(app_shell::k_click_through_shortcut, "CommandOrControl+Shift+T");

  std::optional<WindowBounds> left_at;  // where the previous run left the panel
  for (std::size_t run = 0; run <= endings.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    session_panel().forget_items();
    start_and_wait_until_ready();
    ASSERT_NO_FATAL_FAILURE(compact_controls());
    const auto overlay_geometry = geometry_of(window_titled(title_of(app_shell::k_overlay_label)));
    const auto controls_geometry =
        geometry_of(window_titled(title_of(app_shell::k_controls_label)));
    ASSERT_TRUE(overlay_geometry && controls_geometry);
    const auto overlay = overlay_geometry->bounds;
    const auto controls = controls_geometry->bounds;
    std::optional<WindowBounds> shown;
    // Polls until the panel shows exactly at `box`, looked for near it only.
    const auto panel_at = [&](const WindowBounds& box) {
      return poll_until([&] {
        const auto screen = capture_screen();
        shown = screen ? panel_on_screen(*screen, near(box, overlay), controls) : std::nullopt;
        return shown == box;
      });
    };

    // The first run starts from the default place: 920 x 118, centred, 120 px above the
    // window's bottom.
    const auto start = left_at.value_or(
        WindowBounds{overlay.x + (static_cast<std::int32_t>(overlay.width) - 920) / 2,
                     overlay.y + static_cast<std::int32_t>(overlay.height) - 238, 920, 118});
    if (left_at) {
      EXPECT_TRUE(panel_at(*left_at)) << "near the place where the last run left the panel, "
                                      << text_of(left_at) << ", it shows " << text_of(shown);
    }
    if (run == endings.size())
      break;
    const auto& end = endings[run];
    SCOPED_TRACE(std::string("ended by ") + end.name);
    auto moved = start;
    moved.x += end.dx;
    moved.y += end.dy;
    std::optional<tray_menu> tray;
    if (end.way == ending_way::tray_quit) {
      tray = wait_for_tray_menu();
      ASSERT_TRUE(tray);
    }

    // The panel takes the mouse once click-through is off, which its indicator shows.
    ASSERT_TRUE(run_quietly("xdotool key ctrl+shift+t"));
    ASSERT_TRUE(poll_until([&] {
      const auto screen = capture_screen();
      return screen && indicator_on_screen(*screen, overlay);
    })) << "the click-through indicator did not show";
    // Pressed in the middle of the panel, away from its resize grip.
    const auto press_x = start.x + static_cast<std::int32_t>(start.width / 2);
    const auto press_y = start.y + static_cast<std::int32_t>(start.height / 2);
    ASSERT_TRUE(
        run_quietly("xdotool mousemove " + std::to_string(press_x) + " " + std::to_string(press_y) +
                    " sleep 0.1 mousedown 1 sleep 0.1 mousemove " +
                    std::to_string(press_x + end.dx) + " " + std::to_string(press_y + end.dy)));
    const bool dragged = panel_at(moved);
    ASSERT_TRUE(run_quietly("xdotool mouseup 1"));
    ASSERT_TRUE(dragged) << "the panel shows " << text_of(shown) << " near " << text_of(moved)
                         << " after a drag from " << text_of(start);
    // Nothing of the panel is left where it was: a moved panel leaves no trail behind.
    std::optional<WindowBounds> left_behind;
    EXPECT_TRUE(poll_until([&] {
      const auto screen = capture_screen();
      left_behind =
          screen ? panel_on_screen(*screen, near(start, overlay), controls) : std::nullopt;
      return !left_behind.has_value();
    })) << "after the drag, the panel's old place still shows "
        << text_of(left_behind);

    // The release stores the place; the program is asked to end right after it.
    std::this_thread::sleep_for(release_to_end);
    if (tray)
      ASSERT_TRUE(tray->click("Quit"));
    else
      m_program->signal(SIGTERM);
    const auto ended = m_program->wait_for_end(20s);
    ASSERT_TRUE(ended) << "still running 20 s after " << end.name;
    EXPECT_EQ(ending_text(*ended), "exit code 0");
    m_program.reset();
    left_at = moved;
  }
}

// The controls page under WebKitGTK: it mounts (the sign-in commands answer their unavailable
// error in this build, which the page shows), and its settings button asks for the expanded
// window before the dialog opens, whose Cancel asks for the compact bar again. The page is driven
// from the keyboard: in the compact bar the sign-in panel, shown while no desktop is signed in,
// lies over the status bar. The settings button is the last control of the page in tab order,
// and Save, then Cancel, come before it while the dialog is open.
TEST_F(ProgramTest, TheControlsPageMountsAndItsSettingsButtonExpandsTheBarUntilCancel) {
  start_and_wait_until_ready();
  std::vector<std::string> controls_lines;
  for (const auto& line : text_lines(program_stderr())) {
    if (line.starts_with(k_controls_prefix))
      controls_lines.push_back(line.substr(k_controls_prefix.size()));
  }
  ASSERT_GE(controls_lines.size(), 3u) << program_stderr();
  EXPECT_EQ(
      std::vector<std::string>(controls_lines.begin(), controls_lines.begin() + 3),
      (std::vector<std::string>{"mount started", "settings init started", "auth init started"}));
  EXPECT_EQ(std::count(controls_lines.begin(), controls_lines.end(), "auth init completed"), 1)
      << program_stderr();
  ASSERT_NO_FATAL_FAILURE(compact_controls());

  const auto work_area = desktop_work_area();
  const auto compact = app_shell::compact_bounds(work_area, k_desktop_scale);
  const auto expanded = app_shell::expanded_bounds(work_area, k_desktop_scale);
  // The compact bar: 720 x 72, centred, near the bottom of the work area; expanded: the work area
  // but for a 12-px strip at its bottom.
  ASSERT_EQ(compact.width, 720u);
  ASSERT_EQ(compact.height, 72u);
  ASSERT_EQ(expanded,
            (WindowBounds{work_area.x, work_area.y, work_area.width, work_area.height - 12}));
  const auto controls = window_titled(title_of(app_shell::k_controls_label));
  const auto keys = [&](const std::string& names) {
    return run_quietly("xdotool windowfocus --sync " + controls + " key --delay 50 " + names);
  };
  std::optional<x_geometry> seen;

  ASSERT_TRUE(keys("shift+Tab space"));
  EXPECT_TRUE(controls_reach(expanded, seen))
      << "the settings button left the controls window " << geometry_text(seen);
  ASSERT_TRUE(keys("shift+Tab shift+Tab space"));
  EXPECT_TRUE(controls_reach(compact, seen))
      << "Cancel left the controls window " << geometry_text(seen);
  // The keys reached the settings button and the dialog, not the sign-in panel's Try again,
  // which would also have asked for the expanded window.
  EXPECT_FALSE(stderr_has_line_starting("[quillora:auth-command] begin_auth_login"))
      << program_stderr();
}

// The program in its test build (program_probe: stand-ins for its servers only) runs one live
// session with speech on; the provider answers with one final line and its translation. The
// overlay draws the line over a window it lets show through, and the audio window plays the
// spoken translation into the test's own sound server and acknowledges it.
TEST_F(ProgramTest, ASpokenLineIsDrawnOnTheOverlayAndPlayedIntoTheSoundServer) {
  quillora::testing::pulse_daemon pulse;
  ASSERT_TRUE(pulse.start()) << "the private PulseAudio server did not start";
  // A window beneath the overlay, away from the panel: what a transparent overlay lets show.
  start_click_target();
  const auto beneath = capture_screen();
  ASSERT_TRUE(beneath);
  // What the program plays reaches the default sink; its monitor is recorded from the start.
  child_process recorder({"parec", "-d", "spk.monitor", "--format=s16le", "--rate=24000",
                          "--channels=1", "--latency-msec=20"},
                         m_dir / "sink.raw", m_dir / "parec.err");
  const auto go = m_dir / "go";
  start_probe(go);
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting("[probe] pages up"); }, 60s))
      << program_stderr();
  // The probe's desktop is signed in, so the controls page, once it has shown that state, keeps
  // its compact bar, which leaves the overlay's panel and the window beneath uncovered.
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_signed_in_rendered); }, 60s))
      << program_stderr();
  {
    std::optional<x_geometry> seen;
    ASSERT_TRUE(
        controls_reach(app_shell::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
        << "the signed-in controls window is " << geometry_text(seen) << "\n"
        << program_stderr();
  }

  const auto overlay_geometry = geometry_of(window_titled(title_of(app_shell::k_overlay_label)));
  const auto controls_geometry = geometry_of(window_titled(title_of(app_shell::k_controls_label)));
  const auto target_geometry = geometry_of(m_target_window);
  ASSERT_TRUE(overlay_geometry && controls_geometry && target_geometry);
  const auto overlay = overlay_geometry->bounds;
  const auto controls = controls_geometry->bounds;
  const auto target = target_geometry->bounds;
  // The panel sits in the lower part of the overlay, below the window beneath (whose black
  // border would count as a panel's edge).
  const auto target_bottom = target.y + static_cast<std::int32_t>(target.height);
  const auto below_target = app_shell::bounds_from_edges(
      overlay.x, target_bottom + 10, overlay.x + static_cast<std::int32_t>(overlay.width),
      overlay.y + static_cast<std::int32_t>(overlay.height));
  std::optional<WindowBounds> panel;
  std::optional<screen_pixels> screen;
  ASSERT_TRUE(poll_until([&] {
    screen = capture_screen();
    panel = screen ? panel_on_screen(*screen, below_target, controls) : std::nullopt;
    return panel.has_value();
  })) << "no subtitle panel on the screen";
  // Before the line: an empty panel, nothing bright in it.
  EXPECT_LT(bright_pixels_within(*screen, *panel), 20) << "panel " << text_of(panel);

  { std::ofstream(go) << "go\n"; }
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& line : stderr_lines_starting("[probe] event overlay subtitle://update ")) {
          if (line.find(R"("translatedText":"Hola mundo.")") != std::string::npos &&
              line.find(R"("isFinal":true)") != std::string::npos)
            return true;
        }
        return false;
      },
      60s))
      << program_stderr();

  // The line is drawn: white text on the dark panel, where nothing bright was before.
  int drawn = 0;
  EXPECT_TRUE(poll_until([&] {
    screen = capture_screen();
    panel = screen ? panel_on_screen(*screen, below_target, controls) : std::nullopt;
    drawn = panel ? bright_pixels_within(*screen, *panel) : 0;
    return drawn >= 200;
  })) << "bright pixels in the panel: "
      << drawn << ", panel " << text_of(panel);
  ASSERT_TRUE(screen && panel);
  // Outside the panel the overlay is transparent: the window beneath shows through it exactly as
  // it showed before the program started.
  ASSERT_FALSE(contains(*panel, target.x, target.y));
  const auto near_equal = [](std::uint32_t a, std::uint32_t b) {
    for (const int shift : {16, 8, 0}) {
      if (std::abs(static_cast<int>(a >> shift & 0xff) - static_cast<int>(b >> shift & 0xff)) > 2)
        return false;
    }
    return true;
  };
  int shown = 0, looked = 0;
  for (auto y = target.y; y < target_bottom; ++y) {
    for (auto x = target.x; x < target.x + static_cast<std::int32_t>(target.width); ++x) {
      ++looked;
      shown += near_equal(screen->at(x, y), beneath->at(x, y)) ? 1 : 0;
    }
  }
  EXPECT_EQ(shown, looked) << "the overlay hides the window beneath it outside its panel";

  // The spoken translation: synthesised once, sent to the audio page, played and acknowledged
  // without an error.
  std::string id;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto synthesized = stderr_lines_starting("[probe] synthesized ");
        if (synthesized.empty())
          return false;
        id = text_lines(synthesized.front().substr(20)).front();
        id = id.substr(0, id.find(' '));
        return stderr_has_line_starting(
            R"([probe] request audio audio_playback_completed {"id":")" + id +
            R"(","error":null})");
      },
      60s))
      << program_stderr();
  EXPECT_EQ(stderr_lines_starting("[probe] synthesized ").size(), 1u);
  EXPECT_EQ(stderr_lines_starting("[probe] request audio audio_playback_completed ").size(), 1u);
  EXPECT_TRUE(stderr_lines_starting("[probe] event controls app://error ").empty())
      << program_stderr();

  // The sink played the clip: its 440 Hz tone stands far above a frequency beside it, and the
  // recording holds at least the tone's length of loud samples.
  recorder.stop();
  const auto samples = quillora::testing::pcm16_samples(file_text(m_dir / "sink.raw"));
  std::vector<std::int16_t> loud;
  for (const auto sample : samples) {
    if (std::abs(static_cast<int>(sample)) > 1000)
      loud.push_back(sample);
  }
  const double at_440 = quillora::testing::tone_power(samples, 440, 24000);
  const double at_600 = quillora::testing::tone_power(samples, 600, 24000);
  std::printf("[figure] sink recording: %zu samples, %zu loud; 440 Hz %.1f, 600 Hz %.1f\n",
              samples.size(), loud.size(), at_440, at_600);
  EXPECT_GT(at_440, 100 * at_600);
  // 1.5 s of a sine of half amplitude: about two thirds of its samples exceed 1000.
  EXPECT_GT(loud.size(), 24000u);
}

// The figures of a start with warm caches, as every start but a user's first: a first start in a
// new home also builds GStreamer's plug-in registry and Mesa's shader cache, which this suite's
// earlier cases may or may not have done. One start, unmeasured, does it here. The figures are
// printed, not asserted.
TEST_F(ProgramTest, PrintsItsStartUpTimeAndMemory) {
  start_and_wait_until_ready();
  m_program.reset();  // each start is timed alone

  // The overlay and the audio page write nothing once mounted (only the controls page may write
  // diagnostics), so the time until all three have mounted is taken from the program's test
  // build, whose shell names the requests that pass: the overlay's state request and the audio
  // page's player registration are the last of their mounts that reach the program. Its session
  // waits for a file that is never made, so it never starts. It also starts its stand-in servers
  // first and shows a signed-in desktop, so it may take a little longer than the program.
  session_panel().forget_items();
  start_probe(m_dir / "never");
  const std::vector<std::string_view> last_of_each{k_controls_mounted,
                                                   "[probe] request overlay get_overlay_state ",
                                                   "[probe] request audio register_audio_player "};
  ASSERT_TRUE(poll_until(
      [&] {
        return std::all_of(last_of_each.begin(), last_of_each.end(),
                           [&](std::string_view line) { return stderr_has_line_starting(line); });
      },
      60s))
      << program_stderr();
  const auto all_mounted =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - m_started_at);
  m_program.reset();
  m_program_env.clear();

  // The program itself: the controls page's mount, then its memory for a while after.
  session_panel().forget_items();
  start_and_wait_until_ready();
  const auto mounted =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - m_started_at);
  std::printf("[figure] start to all three pages mounted (the program's test build): %lld ms\n",
              static_cast<long long>(all_mounted.count()));
  std::printf("[figure] start to \"controls mounted\": %lld ms\n",
              static_cast<long long>(mounted.count()));
  // Read from the controls page's mount on for a while: the pages still lay out and paint.
  std::vector<process_memory> processes;
  long first_kb = 0, peak_kb = 0, last_kb = 0;
  for (int sample = 0; sample < 12; ++sample) {
    if (sample > 0)
      std::this_thread::sleep_for(250ms);
    processes = tree_memory(m_program->pid());
    last_kb = 0;
    for (const auto& process : processes)
      last_kb += process.pss_kb;
    if (sample == 0)
      first_kb = last_kb;
    peak_kb = std::max(peak_kb, last_kb);
  }
  for (const auto& process : processes)
    std::printf("[figure]   pid %d %s: Pss %ld kB\n", static_cast<int>(process.pid),
                process.name.c_str(), process.pss_kb);
  std::printf(
      "[figure] Pss of the program and its %zu descendants: %.1f MB when mounted, %.1f MB peak, "
      "%.1f MB after 2.75 s\n",
      processes.size() - 1, static_cast<double>(first_kb) / 1024.0,
      static_cast<double>(peak_kb) / 1024.0, static_cast<double>(last_kb) / 1024.0);
  EXPECT_FALSE(processes.empty());
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
