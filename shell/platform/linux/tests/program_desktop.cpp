/*
 * Runs child processes, reads the state of X windows and captures the screen for the program
 * tests. Nothing here is told of a change: a child's end comes from waitpid, a window's state from
 * the text that xwininfo, xprop and xdotool print, and a settled screen from comparing captures,
 * mostly through `poll_until`. A child's output goes to files, which `file_text` and `text_lines`
 * turn into lines for the caller to search. Screenshots pass from `settled_screen` to a folder
 * chosen by the kind of desktop.
 */
#include "shell/platform/linux/tests/program_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "shell/platform/linux/tests/screen_image.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "testing/beside_this_program.hpp"

namespace quillora::shell::gtk::testing_support {

// `done` runs at least once, even with a limit of zero, and once more after the limit, so a
// condition met during the last sleep still counts. The limit does not interrupt a slow `done`.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = steady::now() + limit;
  while (!done()) {
    if (steady::now() >= end)
      return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A file that cannot be opened gives an empty string, so a caller may poll a log before it exists.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final line end adds no empty line: "a\nb\n" gives two lines. A last line without its line end
// is returned as well.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `what` must not be empty, since
// the search moves on by its length.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++count;
  return count;
}

// Takes the raw status from waitpid, which packs exit code and signal together, not an exit code.
std::string ending_text(int status) {
  if (WIFEXITED(status))
    return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// child_process ---------------------------------------------------------------------------------

child_process::child_process(const std::vector<std::string>& argv, const std::filesystem::path& out,
                             const std::filesystem::path& err, const std::vector<std::string>& env,
                             bool with_input) {
  // O_CLOEXEC keeps the child from inheriting the write end, which would hold its own input open
  // for ever. The dup2 action below yields a descriptor 0 without that flag.
  int input[2] = {-1, -1};
  if (with_input && ::pipe2(input, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make the input pipe of " + argv[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input)
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties the files of an earlier child on the same paths, so a search of the log finds
  // no stale lines.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The names are compared with their "=", so a given "A=1" replaces "A=2" but leaves "AB=2"
    // alone.
    const auto replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
      return text.substr(0, text.find('=') + 1) == given.substr(0, given.find('=') + 1);
    });
    if (!replaced)
      entries.emplace_back(text);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  // These pointers lead into the strings of `entries`, which must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& entry : entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Looks argv[0] up in PATH when it holds no slash, and returns the error number rather than
  // setting errno.
  const int failed = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the read end: while it held one, writing to an ended child would not fail
  // with EPIPE.
  if (with_input) {
    ::close(input[0]);
    m_input = input[1];
  }
  // The destructor does not run for a constructor that throws, so the pipe is closed here.
  if (failed != 0) {
    if (m_input >= 0)
      ::close(m_input);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

// The child is ended and waited for before its input closes, so it ends by signal rather than at
// end of input.
child_process::~child_process() {
  stop();
  if (m_input >= 0)
    ::close(m_input);
}

bool child_process::running() {
  poll_status();
  return !m_status;
}

std::optional<int> child_process::wait_for_end(std::chrono::milliseconds limit) {
  poll_until([&] { return !running(); }, limit);
  return m_status;
}

// The check comes first because a reaped pid may be given to another process. Until waitpid
// collects it, the pid stays the child's.
void child_process::signal(int number) {
  if (running())
    ::kill(m_pid, number);
}

// For a child that has already ended, this returns the stored status at once. Otherwise it may
// take up to 20 s: 10 s for each signal.
std::optional<int> child_process::stop() {
  signal(SIGTERM);
  if (!wait_for_end(10s)) {
    ::kill(m_pid, SIGKILL);
    wait_for_end(10s);
  }
  return m_status;
}

bool child_process::write_line(std::string_view line) {
  if (m_input < 0)
    return false;
  std::string text(line);
  text += '\n';
  // A pipe may take part of the text, so the rest is written until none is left; a call
  // interrupted by a signal is repeated.
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto written = ::write(m_input, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void child_process::poll_status() {
  if (m_status)
    return;
  // With WNOHANG waitpid returns 0 while the child runs. Its status can be collected once, so it
  // is kept in `m_status`.
  int status = 0;
  if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
    m_status = status;
}

// X windows -------------------------------------------------------------------------------------

std::string after(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string::npos)
    return {};
  const auto start = at + key.size();
  // Without a further line end, find returns npos and the rest of the text is taken. A missing key
  // gives an empty string.
  return text.substr(start, text.find('\n', start) - start);
}

std::optional<x_geometry> geometry_of(const std::string& id) {
  const auto info = command_output("xwininfo -id " + id);
  if (!info)
    return std::nullopt;
  x_geometry out;
  // The keys of the numbers end at the colon, since stoi skips the blanks that follow. "Map State:
  // " includes its blank, because that text is compared whole.
  out.bounds.x = std::stoi(after(*info, "Absolute upper-left X:"));
  out.bounds.y = std::stoi(after(*info, "Absolute upper-left Y:"));
  out.bounds.width = static_cast<std::uint32_t>(std::stoul(after(*info, "Width:")));
  out.bounds.height = static_cast<std::uint32_t>(std::stoul(after(*info, "Height:")));
  const auto state = after(*info, "Map State: ");
  out.map_state = state;
  return out;
}

std::vector<std::string> program_windows(const std::string& title) {
  std::vector<std::string> out;
  // xdotool reads the title as a regular expression inside shell quotes, so it must hold no quote;
  // ^ and $ demand the whole title.
  const auto found = command_output("xdotool search --name '^" + title + "$'");
  for (const auto& id : text_lines(found.value_or(""))) {
    const auto wm_class = command_output("xprop -id " + id + " WM_CLASS").value_or("");
    if (wm_class.find("= \"quillora\", ") != std::string::npos)
      out.push_back(id);
  }
  return out;
}

WindowBounds desktop_work_area() {
  const auto property = command_output("xprop -root _NET_WORKAREA").value_or("");
  // The property lists four numbers for each desktop, and the first four are read. When it is not
  // set, xprop prints no "= ", `values` is empty and the root window's size is used.
  long x = 0, y = 0, width = 0, height = 0;
  const auto values = after(property, "= ");
  if (std::sscanf(values.c_str(), "%ld, %ld, %ld, %ld", &x, &y, &width, &height) == 4)
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  const auto root = command_output("xwininfo -root").value_or("");
  return {0, 0, static_cast<std::uint32_t>(std::stoul(after(root, "Width:"))),
          static_cast<std::uint32_t>(std::stoul(after(root, "Height:")))};
}

bool run_quietly(const std::string& command_line) {
  return command_output(command_line).has_value();
}

bool contains(const WindowBounds& box, std::int32_t x, std::int32_t y) {
  // The right and bottom edges lie outside: a box at x 0, 720 wide, holds 0 to 719. The sizes are
  // cast so that negative positions compare as signed.
  return x >= box.x && y >= box.y && x < box.x + static_cast<std::int32_t>(box.width) &&
         y < box.y + static_cast<std::int32_t>(box.height);
}

std::string size_name(const WindowBounds& box) {
  return std::to_string(box.width) + "x" + std::to_string(box.height);
}

std::string text_of(const std::optional<WindowBounds>& box) {
  if (!box)
    return "none";
  return std::to_string(box->width) + "x" + std::to_string(box->height) + " at " +
         std::to_string(box->x) + "," + std::to_string(box->y);
}

namespace {

std::filesystem::path screenshot_dir() {
  const char* given = std::getenv("QUILLORA_SCREENSHOT_DIR");
  std::filesystem::path out = given != nullptr && *given != '\0'
                                  ? std::filesystem::path(given)
                                  : std::filesystem::path(quillora::testing::beside_this_program(
                                        "program_test_screenshots"));
  const bool managed =
      !after(command_output("xprop -root _NET_WORKAREA").value_or(""), "= ").empty();
  out /= managed ? "window-manager" : "bare";
  std::error_code ignored;
  std::filesystem::create_directories(out, ignored);
  return out;
}

}  // namespace

std::optional<screen_pixels> settled_screen() {
  // The live dot of the sign-in panel, the largest thing that may move at rest, is 15 px across.
  constexpr std::size_t few = 2000;
  auto last = capture_screen();
  const auto end = steady::now() + 5s;
  while (last && steady::now() < end) {
    std::this_thread::sleep_for(250ms);
    auto next = capture_screen();
    // A failed capture, or one of another size, cannot be compared and is returned as it is.
    if (!next || next->rgb.size() != last->rgb.size())
      return next;
    // A dot 15 px across covers at most 225 pixels, or 675 entries at three a pixel, which stays
    // below `few`.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < next->rgb.size(); ++i)
      differing += next->rgb[i] != last->rgb[i] ? 1 : 0;
    last = std::move(next);
    if (differing < few)
      break;
  }
  return last;
}

std::optional<screen_pixels> settled_screen_with_drawn(const WindowBounds& area) {
  const auto drawn = [&area](const screen_pixels& screen) {
    const auto root = screen.at(0, 0);
    std::size_t differing = 0, looked = 0;
    // The area is clipped to the screen, as a window may reach beyond it.
    const auto x_end = std::min(area.x + static_cast<std::int32_t>(area.width), screen.width);
    const auto y_end = std::min(area.y + static_cast<std::int32_t>(area.height), screen.height);
    for (auto y = std::max(area.y, 0); y < y_end; ++y) {
      for (auto x = std::max(area.x, 0); x < x_end; ++x) {
        ++looked;
        differing += screen.at(x, y) != root ? 1 : 0;
      }
    }
    // For a 720 x 72 bar, 51840 pixels are looked at and 5184 must differ. An area wholly off the
    // screen has none, and counts as not drawn.
    return looked > 0 && differing * 10 >= looked;
  };
  std::optional<screen_pixels> screen;
  (void)poll_until(
      [&] {
        screen = capture_screen();
        return screen && drawn(*screen);
      },
      30s);
  return screen && drawn(*screen) ? settled_screen() : screen;
}

std::optional<screen_pixels> keep_screenshot(const std::string& name) {
  auto screen = settled_screen();
  if (!screen) {
    ADD_FAILURE() << "the screen could not be captured for " << name;
    return screen;
  }
  keep_screenshot(*screen, name);
  return screen;
}

void keep_screenshot(const screen_pixels& screen, const std::string& name) {
  const auto path = screenshot_dir() / (name + ".png");
  if (save_png(screen, path))
    std::printf("[figure] screenshot %s\n", path.c_str());
  else
    ADD_FAILURE() << "could not write " << path;
}

fake_panel& session_panel() {
  // Made at the first call and shared by the tests of this process, so its items outlive a test
  // unless forgotten.
  static fake_panel panel;
  return panel;
}

}  // namespace quillora::shell::gtk::testing_support
