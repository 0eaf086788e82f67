/*
 * Drives window setup, the tray and the global shortcuts from end to end against a headless shell.
 * A test fires a menu item, icon event or shortcut, runs the tasks its handler spawned, and
 * compares the shell's recorded calls, in order, with the expected lines. `fake_overlay` stands in
 * for the stored flags and writes to the same record. Most tests first run setup and clear the
 * record, so that only the action under test is left in it.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "backend/page_protocol/page_events.hpp"
#include "backend/windowing/shortcuts.hpp"
#include "backend/windowing/tray_menu.hpp"
#include "backend/windowing/window_placement.hpp"
#include "backend/windowing/window_setup.hpp"
#include "testing/headless_shell.hpp"
#include "testing/window_call_lines.hpp"

namespace quillora::windowing {
namespace {

using testing::headless_shell;
using calls = std::vector<std::string>;

// The application state's overlay flags. Click-through is applied as the shared operation does
// it (pass-through, then the flag, then the event), so the recorded shell calls show the whole
// action.
class fake_overlay final : public overlay_flags_access {
 public:
  explicit fake_overlay(shell::desktop_shell& shell) : m_shell(shell) {}

  boost::asio::awaitable<bool> click_through() override { co_return flags().click_through; }
  boost::asio::awaitable<page_protocol::OverlayState> flip_status_ui_visible() override {
    std::lock_guard lock(m_mutex);
    m_flags.status_ui_visible = !m_flags.status_ui_visible;
    co_return m_flags;
  }
  boost::asio::awaitable<void> show_status_ui() override {
    std::lock_guard lock(m_mutex);
    m_flags.status_ui_visible = true;
    co_return;
  }
  // Does not ask `has_window` first, so the expected calls for click-through in these tests begin
  // with the pass-through line.
  boost::asio::awaitable<void> apply_click_through(bool enabled) override {
    // A refusal returns before the flag is touched, and no event is sent.
    if (!m_shell.set_ignore_cursor_events(events::k_overlay_label, enabled))
      co_return;
    // The state is copied out in an inner scope so that the mutex is free again before the shell
    // is called.
    page_protocol::OverlayState now;
    {
      std::lock_guard lock(m_mutex);
      m_flags.click_through = enabled;
      now = m_flags;
    }
    page_protocol::emit_overlay_state(m_shell, now);
  }

  page_protocol::OverlayState flags() const {
    std::lock_guard lock(m_mutex);
    return m_flags;
  }

 private:
  // A bare reference, which adds no owner to the shell. The fake must therefore not be used once
  // the shell is gone.
  shell::desktop_shell& m_shell;
  mutable std::mutex m_mutex;
  page_protocol::OverlayState m_flags;  // guarded by m_mutex
};

class TrayAndShortcutsTest : public ::testing::Test {
 protected:
  // The default initialisers of the members have run by the time this body starts, so the shell
  // and the overlay already exist.
  TrayAndShortcutsTest() { m_actions = {m_shell, m_overlay, m_io.get_executor()}; }

  // Setup as start-up runs it, then a clean record.
  void set_up_shell() {
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
    // failed but goes on.
    ASSERT_TRUE(setup_windows_tray_and_shortcuts(m_actions));
    m_shell->clear_calls();
  }

  // Runs the tasks the handlers spawned to their end.
  void run_tasks() {
    // Needed before each further run: a context that has run out of work stays stopped and would
    // skip tasks posted since.
    m_io.restart();
    m_io.run();
  }

  headless_shell& shell() { return *m_shell; }

  boost::asio::io_context m_io;
  std::shared_ptr<headless_shell> m_shell = std::make_shared<headless_shell>();
  // Uses `*m_shell`, so it must stay declared after that member.
  std::shared_ptr<fake_overlay> m_overlay = std::make_shared<fake_overlay>(*m_shell);
  window_actions m_actions;
};

using testing::concat;
using testing::k_show_compact;
using testing::overlay_state_sent;

// The numbers belong together: the work area gives the overlay 1920 by 1040, and the bar is 720 by
// 72. At x 600 the bar has 600 left on either side, and at y 956 it ends at 1028, which leaves 12
// below it. Pass-through is switched on before the shortcuts and the tray, which can change it,
// are registered.
TEST_F(TrayAndShortcutsTest, SetupPlacesRegistersAndBuildsInOrder) {
  ASSERT_TRUE(setup_windows_tray_and_shortcuts(m_actions));
  EXPECT_EQ(
      shell().calls(),
      (calls{"primary_monitor", "monitor_work_area controls", "set_position overlay 0 0",
             "set_size overlay 1920 1040", "scale_factor controls", "set_position controls 600 956",
             "set_size controls 720 72", "set_ignore_cursor_events overlay true",
             "register_shortcut CommandOrControl+Shift+T",
             "register_shortcut CommandOrControl+Shift+A", "create_tray main"}));
  // Setup places the bar without giving it the keyboard focus.
  EXPECT_FALSE(shell().window("controls")->focused);

  const auto tray = shell().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quillora Davadavo");
  EXPECT_TRUE(tray->default_window_icon);
  EXPECT_EQ(tray->menu, (std::vector<shell::tray_menu_item>{
                            shell::menu_item("toggle_status", "Toggle Overlay Status"),
                            shell::menu_item("toggle_click_through", "Toggle Click-Through"),
                            shell::menu_separator(), shell::menu_item("quit", "Quit")}));
}

TEST_F(TrayAndShortcutsTest, SetupStopsAtTheFirstFailure) {
  // `last_call` is compared with the end of the record, which proves that setup went no further.
  // For the refused first shortcut, that rules out both the second registration and the tray.
  struct failure_case {
    const char* name;
    std::function<void(headless_shell&)> arrange;
    std::string error;
    std::string last_call;
  };
  const failure_case cases[] = {
      {"scale factor",
       [](headless_shell& s) {
         s.set_failure("controls", headless_shell::window_op::scale_factor, "no scale");
       },
       "no scale", "scale_factor controls"},
      {"pass-through",
       [](headless_shell& s) {
         s.set_failure("overlay", headless_shell::window_op::set_ignore_cursor_events,
                       "no input shape");
       },
       "no input shape", "set_ignore_cursor_events overlay true"},
      {"first shortcut, the second is not tried",
       [](headless_shell& s) { s.refuse_shortcut("CommandOrControl+Shift+T", "grabbed"); },
       "grabbed", "register_shortcut CommandOrControl+Shift+T"},
      {"tray", [](headless_shell& s) { s.refuse_tray("no tray host"); }, "no tray host",
       "create_tray main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each case, so that a failure arranged for one cannot reach the next and the
    // last call belongs to this run.
    auto s = std::make_shared<headless_shell>();
    c.arrange(*s);
    auto overlay = std::make_shared<fake_overlay>(*s);
    auto done = setup_windows_tray_and_shortcuts({s, overlay, m_io.get_executor()});
    // ASSERT and not EXPECT, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(s->calls().back(), c.last_call);
  }
}

// The shell keeps the handlers, so a handler that held the shell strongly would keep both alive
// for ever.
TEST_F(TrayAndShortcutsTest, HandlersDoNotKeepTheShellAlive) {
  set_up_shell();
  const std::weak_ptr<headless_shell> watched = m_shell;
  // Both the actions and the fixture own the shell, so both pointers must go before the check
  // means anything. A strong pointer captured by a registered handler would leave `watched` alive.
  m_actions.shell.reset();
  m_shell.reset();
  EXPECT_TRUE(watched.expired());
}

// Visibility starts true, so the first toggle hides the bar. The two directions differ: hiding
// sends only the overlay state, while showing places the bar again and sends the settings event
// with false before the state.
TEST_F(TrayAndShortcutsTest, ToggleOverlayStatusTwiceHidesThenShowsTheBar) {
  set_up_shell();
  ASSERT_TRUE(shell().fire_tray_menu_item("toggle_status"));
  run_tasks();
  EXPECT_EQ(
      shell().calls(),
      (calls{"has_window controls", "hide controls",
             R"(emit overlay overlay://state {"clickThrough":true,"statusUiVisible":false})",
             R"(emit controls overlay://state {"clickThrough":true,"statusUiVisible":false})"}));
  EXPECT_FALSE(shell().window("controls")->visible);

  shell().clear_calls();
  ASSERT_TRUE(shell().fire_tray_menu_item("toggle_status"));
  run_tasks();
  EXPECT_EQ(
      shell().calls(),
      concat(k_show_compact,
             {"emit controls controls://settings false",
              R"(emit overlay overlay://state {"clickThrough":true,"statusUiVisible":true})",
              R"(emit controls overlay://state {"clickThrough":true,"statusUiVisible":true})"}));
  EXPECT_TRUE(shell().window("controls")->visible);
  // Showing from the tray makes the bar visible but does not take the focus.
  EXPECT_FALSE(shell().window("controls")->focused);
}

TEST_F(TrayAndShortcutsTest, HidingAMissingOrStubbornBarStillSendsTheState) {
  set_up_shell();
  shell().set_failure("controls", headless_shell::window_op::hide, "refused");
  shell().fire_tray_menu_item("toggle_status");
  run_tasks();
  // The four are the window check, the refused hide and one state event to each of the two pages:
  // a failed hide does not stop the send.
  EXPECT_EQ(shell().calls().size(), 4u);
  EXPECT_EQ(shell().calls()[1], "hide controls");
  EXPECT_FALSE(m_overlay->flags().status_ui_visible);

  shell().clear_calls();
  // The flag is false after the first toggle, so this second one takes the showing path, which
  // ends at the window check.
  shell().remove_window("controls");
  shell().fire_tray_menu_item("toggle_status");
  run_tasks();
  // Showing a missing bar fails: the flag stays flipped, and nothing is sent.
  EXPECT_EQ(shell().calls(), calls{"has_window controls"});
  EXPECT_TRUE(m_overlay->flags().status_ui_visible);
}

TEST_F(TrayAndShortcutsTest, ShowingTheBarFailsSendsNothingAndKeepsTheFlag) {
  set_up_shell();
  shell().fire_tray_menu_item("toggle_status");  // hides the bar
  run_tasks();
  // Arranged after the first toggle, so that the bar is already hidden and the next toggle is the
  // one that calls show.
  shell().set_failure("controls", headless_shell::window_op::show, "refused");
  shell().clear_calls();

  shell().fire_tray_menu_item("toggle_status");
  run_tasks();
  // The refused show is recorded like a successful one, so the list equals the compact sequence;
  // the settings and state events that would follow are absent.
  EXPECT_EQ(shell().calls(), k_show_compact);
  EXPECT_TRUE(m_overlay->flags().status_ui_visible);
  EXPECT_FALSE(shell().window("controls")->visible);
}

// The icon sets visibility to true where the menu item flips it, and sends the settings event but
// no overlay state. The bar is hidden first so that the change can be seen.
TEST_F(TrayAndShortcutsTest, DoubleClickOnTheIconShowsTheBarCompactWithoutOverlayState) {
  set_up_shell();
  shell().fire_tray_menu_item("toggle_status");
  run_tasks();
  ASSERT_FALSE(m_overlay->flags().status_ui_visible);
  shell().clear_calls();

  ASSERT_TRUE(
      shell().fire_tray_icon_event({shell::tray_click::double_click, shell::mouse_button::left}));
  run_tasks();
  EXPECT_EQ(shell().calls(), concat(k_show_compact, {"emit controls controls://settings false"}));
  EXPECT_TRUE(m_overlay->flags().status_ui_visible);
  EXPECT_FALSE(shell().window("controls")->focused);
}

TEST_F(TrayAndShortcutsTest, OtherIconEventsAndMenuIdsDoNothing) {
  set_up_shell();
  // Only a left double click acts. The list varies the button, then the kind of event, so that
  // neither is enough alone.
  const shell::tray_icon_event ignored[] = {
      {shell::tray_click::single, shell::mouse_button::left},
      {shell::tray_click::double_click, shell::mouse_button::right},
      {shell::tray_click::double_click, shell::mouse_button::middle},
      {shell::tray_click::single, shell::mouse_button::right},
      {shell::tray_click::enter, shell::mouse_button::left},
      {shell::tray_click::move, shell::mouse_button::left},
      {shell::tray_click::leave, shell::mouse_button::left},
  };
  for (const auto& event : ignored)
    shell().fire_tray_icon_event(event);
  // Near misses of real ids: other case, a hyphen for the underscore, a trailing space. Ids must
  // match exactly.
  for (const char* id : {"", "Quit", "toggle-status", "toggle_status ", "unknown"})
    shell().fire_tray_menu_item(id);
  run_tasks();
  EXPECT_EQ(shell().calls(), calls{});
  // A default `OverlayState` has both flags true, the state the fake started with.
  EXPECT_EQ(m_overlay->flags(), page_protocol::OverlayState{});
}

TEST_F(TrayAndShortcutsTest, QuitAsksForExitWithCodeZeroThroughTheHandler) {
  set_up_shell();
  // Starts at a value other than the expected 0, so that a handler that was not called cannot pass
  // for one called with 0.
  int asked = -1;
  shell().set_exit_request_handler([&](int code) {
    asked = code;
    return shell::exit_decision::prevent;
  });
  shell().fire_tray_menu_item("quit");
  // No `run_tasks()` was needed: the menu handler asks for the exit directly. The exit handler
  // itself runs only with the main-thread tasks below.
  EXPECT_EQ(shell().calls(), calls{"request_exit 0"});
  shell().run_main_thread_tasks();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(shell().calls(), (calls{"request_exit 0", "exit_request 0 prevent"}));
  // The handler answered `prevent`, so no exit code was set.
  EXPECT_FALSE(shell().exit_code());
}

TEST_F(TrayAndShortcutsTest, ClickThroughFromTheMenuAndTheShortcut) {
  set_up_shell();
  struct step {
    const char* name;
    std::function<bool()> fire;
    bool applied;
    const char* state_json;
  };
  // The steps build on each other and their order matters: setup leaves click-through on, the menu
  // turns it off, and the shortcut turns it on again.
  const step steps[] = {
      {"menu", [this] { return shell().fire_tray_menu_item("toggle_click_through"); }, false,
       R"({"clickThrough":false,"statusUiVisible":true})"},
      {"shortcut",
       [this] {
         return shell().fire_shortcut(k_click_through_shortcut, shell::shortcut_state::pressed);
       },
       true, R"({"clickThrough":true,"statusUiVisible":true})"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    shell().clear_calls();
    ASSERT_TRUE(st.fire());
    run_tasks();
    EXPECT_EQ(shell().calls(), concat({std::string("set_ignore_cursor_events overlay ") +
                                       (st.applied ? "true" : "false")},
                                      overlay_state_sent(st.state_json)));
    // The window's own setting is checked as well as the record, so the flag sent to the pages and
    // the window agree.
    EXPECT_EQ(shell().window("overlay")->ignores_cursor, st.applied);
  }
}

// Expanded, the bar starts at 0 0 and takes 1920 by 1028 of the 1920 by 1040 work area, so it ends
// at the same height as the compact bar (956 + 72). The settings event comes after the focus call.
TEST_F(TrayAndShortcutsTest, SettingsShortcutShowsTheBarExpandedAndFocused) {
  set_up_shell();
  ASSERT_TRUE(shell().fire_shortcut("CommandOrControl+Shift+A", shell::shortcut_state::pressed));
  run_tasks();
  EXPECT_EQ(
      shell().calls(),
      (calls{"has_window controls", "primary_monitor", "monitor_work_area controls",
             "scale_factor controls", "set_position controls 0 0", "set_size controls 1920 1028",
             "show controls", "focus controls", "emit controls controls://settings true"}));
  EXPECT_TRUE(shell().window("controls")->focused);
}

TEST_F(TrayAndShortcutsTest, FocusFailureSendsNoSettingsEvent) {
  set_up_shell();
  shell().set_failure("controls", headless_shell::window_op::focus, "refused");
  shell().fire_shortcut("CommandOrControl+Shift+A", shell::shortcut_state::pressed);
  run_tasks();
  // The refused focus is the last call recorded, so nothing was sent after it.
  EXPECT_EQ(shell().calls().back(), "focus controls");
}

TEST_F(TrayAndShortcutsTest, ReleasingEitherShortcutDoesNothing) {
  set_up_shell();
  for (const auto accelerator : {k_click_through_shortcut, k_settings_shortcut})
    ASSERT_TRUE(shell().fire_shortcut(accelerator, shell::shortcut_state::released));
  // Run although no task is expected: if a release did spawn one, its calls would show up in the
  // record.
  run_tasks();
  EXPECT_EQ(shell().calls(), calls{});
  EXPECT_EQ(m_overlay->flags(), page_protocol::OverlayState{});
}

}  // namespace
}  // namespace quillora::windowing
