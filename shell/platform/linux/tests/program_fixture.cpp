/*
 * Starts the program, or its probe build, as a child process and drives it as a user and the
 * desktop would. Commands for the probe go in through its standard input; answers, events and
 * progress come back as lines of stderr, kept in a file of the test's own directory and searched
 * by prefix. The pointer, the keys and the tray menu act from outside, and the X server's view of
 * the window confirms the result. A start method comes first, then a wait for the pages, then the
 * actions. Many helpers use fatal assertions, which leave just the helper itself, so callers wrap
 * them in ASSERT_NO_FATAL_FAILURE.
 */
#include "shell/platform/linux/tests/program_fixture.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/json.hpp>

#include "backend/app_context/application_context.hpp"
#include "backend/windowing/window_placement.hpp"
#include "testing/beside_this_program.hpp"

namespace quillora::shell::gtk::testing_support {

// The fixture -----------------------------------------------------------------------------------

void ProgramTest::SetUpTestSuite() {
  // A probe that ended while a command was written to it makes the write fail with EPIPE, rather
  // than end the suite.
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(session_panel().wait_until_owned(20s));
}

void ProgramTest::SetUp() {
  // mkdtemp writes the directory's name over the six X's, so the pattern must be a writable array.
  char pattern[] = "/tmp/quillora-program.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  m_dir = pattern;
  // The panel is shared by the whole binary; an item left from an earlier test would otherwise be
  // taken for this program's.
  session_panel().forget_items();
}

void ProgramTest::TearDown() {
  // Both children are stopped before the directory goes, because their output files lie in it.
  m_program.reset();
  m_target.reset();
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

void ProgramTest::start_program(std::string path, bool with_input) {
  if (path.empty())
    path = quillora::testing::beside_this_program(QUILLORA_PROGRAM_PATH);
  m_started_at = steady::now();
  // The new child starts before the assignment destroys the old one, and both would use the same
  // output files. A test that starts a second program therefore resets `m_program` first.
  m_program = std::make_unique<child_process>(std::vector<std::string>{std::move(path)},
                                              m_dir / "program.out", m_dir / "program.err",
                                              m_program_env, with_input);
}

void ProgramTest::start_probe(probe_sign_in sign_in) {
  // Removes the choice of an earlier start, so that at most one is passed on. Signed in is the
  // case with no entry at all.
  std::erase_if(m_program_env, [](const std::string& entry) {
    return entry.starts_with("QUILLORA_PROBE_SIGN_IN=");
  });
  if (sign_in == probe_sign_in::program)
    m_program_env.push_back("QUILLORA_PROBE_SIGN_IN=program");
  if (sign_in == probe_sign_in::hosted)
    m_program_env.push_back("QUILLORA_PROBE_SIGN_IN=hosted");
  // The link gives the probe the file name "quillora", the word that `program_windows` looks for
  // in WM_CLASS. It is removed first because a second start in one test would find it there, and
  // create_symlink fails on an existing path.
  const auto probe = m_dir / "quillora";
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  std::filesystem::create_symlink(
      quillora::testing::beside_this_program(QUILLORA_PROGRAM_PROBE_PATH), probe);
  start_program(probe.string(), true);
}

bool ProgramTest::probe_command(std::string_view line) {
  return m_program && m_program->write_line(line);
}

// Sends "js <label> <id> <body>" to the probe and waits for the stderr line that carries the same
// id. Each call takes a new id, so a late answer to an earlier script is not mistaken for this
// one.
page_answer ProgramTest::page_script(std::string_view label, std::string_view body) {
  const auto id = std::to_string(++m_scripts);
  std::string line = "js " + std::string(label) + " " + id + " ";
  // A command is one line, so line breaks in the script become blanks. A // comment in `body`
  // would thus swallow all that follows it.
  for (const char c : body)
    line += c == '\n' ? ' ' : c;
  if (!probe_command(line))
    return {false, "the probe took no command"};
  const auto prefix = "[probe] answer " + id + " ";
  std::vector<std::string> answers;
  if (!poll_until([&] {
        answers = stderr_lines_starting(prefix);
        return !answers.empty();
      }))
    return {false, "the probe did not answer"};
  // After "[probe] answer 7 ", the text "ok [1,2]" gives true with "[1,2]", and "error x" gives
  // false with "x". Other text is returned whole as a failure.
  const auto rest = answers.front().substr(prefix.size());
  if (rest.starts_with("ok "))
    return {true, rest.substr(3)};
  return {false, rest.starts_with("error ") ? rest.substr(6) : rest};
}

void ProgramTest::stop_probe_session() {
  constexpr std::string_view replied = "[probe] reply stop_session ";
  ASSERT_TRUE(probe_command("stop"));
  std::vector<std::string> replies;
  ASSERT_TRUE(poll_until(
      [&] {
        replies = stderr_lines_starting(replied);
        return !replies.empty();
      },
      30s))
      << "stop_session did not answer\n"
      << program_stderr();
  // The whole log is counted, so this method can be used once for each program started.
  ASSERT_EQ(replies.size(), 1u) << program_stderr();
  EXPECT_TRUE(replies.front().substr(replied.size()).starts_with("ok ")) << replies.front();
}

// None means that the script failed or its answer was not an array of strings; an empty vector
// means that the overlay shows no line. Lines without a client rectangle, such as those under
// display: none, are left out.
std::optional<std::vector<std::string>> ProgramTest::overlay_lines() {
  const auto answer =
      page_script(events::k_overlay_label,
                  "return [...document.querySelectorAll(\"[data-subtitle-id]\")]"
                  ".filter((line) => line.getClientRects().length > 0)"
                  ".map((line) => line.querySelector(\".translated\").textContent);");
  if (!answer.ok)
    return std::nullopt;
  boost::system::error_code error;
  const auto value = boost::json::parse(answer.text, error);
  if (error || !value.is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const auto& line : value.as_array()) {
    if (!line.is_string())
      return std::nullopt;
    out.emplace_back(line.as_string());
  }
  return out;
}

std::string ProgramTest::overlay_updates() const {
  std::string out;
  for (const auto& line : stderr_lines_starting("[probe] event overlay subtitle://update "))
    out += line + "\n";
  return out;
}

void ProgramTest::click_in_controls(std::string_view id) {
  // Asks the page for the middle of the element, in the page's own coordinates; an element that is
  // missing or has no size gives null.
  const auto answer = page_script(
      events::k_controls_label,
      "const e = document.getElementById(\"" + std::string(id) +
          "\"); if (e === null) return null; const r = e.getBoundingClientRect();"
          " return r.width > 0 && r.height > 0 ? [r.left + r.width / 2, r.top + r.height / 2] :"
          " null;");
  double x = 0, y = 0;
  // "[660.5,36]" yields two numbers, while "null" yields none and fails here.
  ASSERT_TRUE(answer.ok && std::sscanf(answer.text.c_str(), "[%lf,%lf]", &x, &y) == 2)
      << "#" << id << " is not drawn in the controls page: " << answer.text;
  const auto window = geometry_of(window_titled(title_of(events::k_controls_label)));
  ASSERT_TRUE(window && window->map_state == "IsViewable") << geometry_text(window);
  // The page's point is added to the window's corner, which fits as one CSS pixel is one device
  // pixel on this desktop. With the window at 280,640 and the point 660.5,36, the fraction is
  // dropped and the click falls at 940,676.
  ASSERT_TRUE(run_quietly(
      "xdotool mousemove " + std::to_string(window->bounds.x + static_cast<std::int32_t>(x)) + " " +
      std::to_string(window->bounds.y + static_cast<std::int32_t>(y)) + " click 1"));
}

std::string ProgramTest::program_stderr() const {
  return file_text(m_dir / "program.err");
}

bool ProgramTest::stderr_has_line_starting(std::string_view prefix) const {
  return !stderr_lines_starting(prefix).empty();
}

// Reads the whole file anew at each call, so polling it sees new lines; they come in the order
// written.
std::vector<std::string> ProgramTest::stderr_lines_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& line : text_lines(program_stderr())) {
    if (line.starts_with(prefix))
      out.push_back(std::move(line));
  }
  return out;
}

void ProgramTest::start_and_wait_until_ready() {
  start_program();
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_controls_mounted); }, 60s))
      << program_stderr();
  // Checked once, without polling: the startup line must already be there when the controls page
  // reports its mount.
  ASSERT_TRUE(stderr_has_line_starting(k_startup_prefix)) << program_stderr();
}

// Waits for a first match, then expects it to be the sole one. The failure is not fatal: the first
// id is still returned, or an empty string when there is none.
std::string ProgramTest::window_titled(const std::string& title) {
  std::vector<std::string> found;
  poll_until([&] {
    found = program_windows(title);
    return !found.empty();
  });
  EXPECT_EQ(found.size(), 1u) << title;
  return found.empty() ? std::string{} : found.front();
}

// Titles come from the program's own description, so the tests follow a change of title. An
// unknown label gives an empty string.
std::string ProgramTest::title_of(std::string_view label) {
  for (const auto& window : app_context::make_application_description().windows) {
    if (window.label == label)
      return window.title;
  }
  return {};
}

// One matching reading is enough, so a size the window merely passes through counts;
// `settled_controls` tells where it rests. `seen` keeps the last reading for the caller's message,
// also on failure.
bool ProgramTest::controls_reach(const WindowBounds& bounds, std::optional<x_geometry>& seen) {
  const auto controls = window_titled(title_of(events::k_controls_label));
  return poll_until([&] {
    seen = geometry_of(controls);
    return seen && seen->bounds == bounds && seen->map_state == "IsViewable";
  });
}

std::string ProgramTest::geometry_text(const std::optional<x_geometry>& geometry) {
  return geometry ? text_of(geometry->bounds) + " " + geometry->map_state : "unknown";
}

void ProgramTest::start_click_target() {
  // xev writes to a file, where its output would be held back in blocks; stdbuf -oL passes on each
  // line as it ends, so a press can be counted soon after it happens.
  m_target = std::make_unique<child_process>(
      std::vector<std::string>{"stdbuf", "-oL", "xev", "-name", "quillora-click-target",
                               "-geometry", "300x200+400+200", "-event", "button"},
      m_dir / "xev.out", m_dir / "xev.err");
  std::optional<x_geometry> geometry;
  ASSERT_TRUE(poll_until([&] {
    const auto found =
        text_lines(command_output("xdotool search --name '^quillora-click-target$'").value_or(""));
    if (found.size() != 1)
      return false;
    m_target_window = found.front();
    geometry = geometry_of(m_target_window);
    return geometry && geometry->map_state == "IsViewable";
  })) << "no click target";
  // The middle is worked out from the window's real place, since a window manager may move it. At
  // the requested 300x200+400+200 it is 550,300.
  m_target_x = geometry->bounds.x + static_cast<std::int32_t>(geometry->bounds.width / 2);
  m_target_y = geometry->bounds.y + static_cast<std::int32_t>(geometry->bounds.height / 2);
}

// Counts the presses since the target started, so a test compares the numbers before and after its
// click.
std::size_t ProgramTest::target_presses() const {
  return count_of(file_text(m_dir / "xev.out"), "ButtonPress event");
}

// Uses the entry id from the time the menu was read; false when no entry has this label.
bool ProgramTest::tray_menu::click(std::string_view label) const {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const panel_menu_entry& e) { return e.label == label; });
  return found != entries.end() && session_panel().click(item, path, found->id);
}

std::optional<ProgramTest::tray_menu> ProgramTest::wait_for_tray_menu() {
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
        // Once read, the path is kept, and later rounds read the entries alone. The menu counts as
        // complete when it holds "Quit".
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

// Waits until place, size and map state have stayed the same for 500 ms. Each change restarts the
// count: one at 300 ms means settled at 800 ms at the earliest. A hidden window can settle too, so
// callers check the map state.
std::optional<x_geometry> ProgramTest::settled_controls() {
  const auto controls = window_titled(title_of(events::k_controls_label));
  std::optional<x_geometry> last;
  auto since = steady::now();
  const bool settled = poll_until(
      [&] {
        const auto now = geometry_of(controls);
        // A failed reading clears `last`, so the next good one counts as a change and starts the
        // time again.
        if (!now || !last || now->bounds != last->bounds || now->map_state != last->map_state) {
          last = now;
          since = steady::now();
          return false;
        }
        return steady::now() - since >= 500ms;
      },
      15s);
  return settled ? last : std::nullopt;
}

std::unique_ptr<window_changes> ProgramTest::watch_controls() {
  const auto controls = window_titled(title_of(events::k_controls_label));
  // Base 0 accepts decimal ids and those with 0x. An empty id becomes 0, because stoull would
  // throw on it.
  auto out = std::make_unique<window_changes>(controls.empty() ? x_window_id{0}
                                                               : std::stoull(controls, nullptr, 0));
  EXPECT_TRUE(out->watching()) << "the controls window cannot be watched";
  return out;
}

// Looks for `expected` in this order, with other changes allowed in between: for A, B the sequence
// A, C, B passes and B, A does not.
bool ProgramTest::changes_pass(window_changes& changes, const std::vector<std::string>& expected) {
  return poll_until([&] {
    const auto& seen = changes.seen();
    auto at = seen.begin();
    for (const auto& change : expected) {
      at = std::find(at, seen.end(), change);
      if (at == seen.end())
        return false;
      // Moves past the match, so a size expected twice must have been seen twice.
      ++at;
    }
    return true;
  });
}

std::string ProgramTest::changes_text(window_changes& changes) {
  std::string out;
  for (const auto& change : changes.seen())
    out += (out.empty() ? "" : ", ") + change;
  return out.empty() ? "nothing" : out;
}

void ProgramTest::start_probe_at_rest(probe_sign_in sign_in) {
  // A test may start several programs, and the items of the previous one must not answer for this
  // one.
  session_panel().forget_items();
  start_probe(sign_in);
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting("[probe] pages up"); }, 60s))
      << program_stderr();
  const auto work_area = desktop_work_area();
  std::optional<x_geometry> seen;
  // The page's own line is awaited before the window's size, as the size follows from what the
  // page asks for. Signed in, the bar rests compact; the other sign-in choices rest expanded.
  if (sign_in == probe_sign_in::signed_in) {
    ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_signed_in_rendered); }, 60s))
        << program_stderr();
    ASSERT_TRUE(controls_reach(windowing::compact_bounds(work_area, k_desktop_scale), seen))
        << "the signed-in controls window is " << geometry_text(seen);
  } else {
    ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_controls_mounted); }, 60s))
        << program_stderr();
    ASSERT_TRUE(controls_reach(windowing::expanded_bounds(work_area, k_desktop_scale), seen))
        << "the signed-out controls window is " << geometry_text(seen);
  }
}

void ProgramTest::show_controls_from_the_tray(std::optional<x_geometry>* settled) {
  const auto tray = wait_for_tray_menu();
  ASSERT_TRUE(tray);
  // The watch begins before the click, so that the changes it causes are recorded for the failure
  // message.
  const auto changes = watch_controls();
  ASSERT_TRUE(tray->click("Show Controls"));
  // Show Controls places the bar compact. While the desktop is not signed in the page asks for
  // the expanded window at once, and GTK may apply both sizes in one frame, so that the compact
  // bar never reaches the X server: only the state the window settles in is certain.
  const auto last = settled_controls();
  ASSERT_TRUE(last) << "the controls window did not settle after Show Controls; it took "
                    << changes_text(*changes);
  if (settled != nullptr)
    *settled = last;
}

void ProgramTest::wait_until_sign_in_settled() {
  constexpr std::string_view rendered = "[quillora:auth-render] phase=after status=";
  ASSERT_TRUE(poll_until(
      [&] {
        const auto lines = stderr_lines_starting(rendered);
        // The last line decides, because an earlier rendering may still say signed_out. Any other
        // status ends the wait, "failed" included.
        return !lines.empty() && !lines.back().substr(rendered.size()).starts_with("signed_out ");
      },
      30s))
      << "the controls page's sign-in did not settle\n"
      << program_stderr();
}

void ProgramTest::hide_controls_with_the_tray() {
  ASSERT_NO_FATAL_FAILURE(wait_until_sign_in_settled());
  const auto tray = wait_for_tray_menu();
  ASSERT_TRUE(tray);
  const auto controls = window_titled(title_of(events::k_controls_label));
  std::optional<x_geometry> seen;
  // The menu entry toggles, so the window must be showing before the click for hidden to be the
  // expected outcome.
  ASSERT_TRUE(poll_until([&] {
    seen = geometry_of(controls);
    return seen && seen->map_state == "IsViewable";
  })) << "the controls window does not show: "
      << geometry_text(seen);
  ASSERT_TRUE(tray->click("Toggle Overlay Status"));
  const auto last = settled_controls();
  ASSERT_TRUE(last) << "the controls window did not settle after Toggle Overlay Status";
  ASSERT_EQ(last->map_state, "IsUnMapped")
      << "Toggle Overlay Status left the controls window " << geometry_text(last);
}

void ProgramTest::open_settings_with_the_shortcut() {
  // No window is named, so xdotool sends the keys as if typed, and the desktop-wide shortcut
  // receives them. A window that is already expanded meets the wait below at once.
  ASSERT_TRUE(run_quietly("xdotool key ctrl+shift+a"));
  std::optional<x_geometry> seen;
  ASSERT_TRUE(
      controls_reach(windowing::expanded_bounds(desktop_work_area(), k_desktop_scale), seen))
      << "the settings shortcut left the controls window " << geometry_text(seen);
}

}  // namespace quillora::shell::gtk::testing_support
