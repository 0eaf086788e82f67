// The controls window of the program, on the private desktop that the wrapper brings up: the
// settings shortcut and the controls page's settings button, which expand the bar, and the
// settings dialog's Cancel, which asks for the compact bar again, with and without a signed-in
// desktop (the program's test build has one). The window's sizes are read from the X server.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/events/page_names.hpp"
#include "backend/windowing/shortcuts.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/program_fixture.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "shell/platform/linux/tests/x_pointer.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

constexpr std::string_view k_controls_prefix = "[quillora:controls] ";

// A signed-in desktop (the program's test build), whose controls window rests compact: the
// settings shortcut expands it, and the page opens its settings dialog. While no desktop is
// signed in the window is expanded already.
TEST_F(ProgramTest, TheSettingsShortcutExpandsTheControlsBar) {
  ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::signed_in));
  const auto controls = window_titled(title_of(events::k_controls_label));
  const auto work_area = desktop_work_area();
  const auto compact = windowing::compact_bounds(work_area, k_desktop_scale);
  const auto expanded = windowing::expanded_bounds(work_area, k_desktop_scale);
  ASSERT_NE(compact, expanded);
  std::optional<x_geometry> geometry;
  ASSERT_TRUE(poll_until([&] {
    geometry = geometry_of(controls);
    return geometry && geometry->bounds == compact;
  })) << geometry_text(geometry);

  ASSERT_EQ(windowing::k_settings_shortcut, "CommandOrControl+Shift+A");
  ASSERT_TRUE(run_quietly("xdotool key ctrl+shift+a"));
  EXPECT_TRUE(poll_until([&] {
    geometry = geometry_of(controls);
    return geometry && geometry->bounds == expanded && geometry->map_state == "IsViewable";
  })) << geometry_text(geometry);
  EXPECT_TRUE(poll_until([&] {
    return page_script(events::k_controls_label, k_settings_dialog_open).text == "true";
  })) << "the settings dialog did not open";
}

// The controls page under WebKitGTK: it mounts (its automatic sign-in fails in the program, whose
// built-in functions URL never resolves, and the page shows that), its settings button asks for
// the expanded window before the dialog opens, and the dialog's Cancel asks for the compact bar
// again.
// - Signed out, in the program itself: the window is expanded already, for the sign-in panel,
//   and Cancel's compact bar would leave that panel no room, so the page asks for the expanded
//   window again at once: the dialog closes and the window rests expanded. The
//   page is driven from the keyboard: the settings button is the last control of the page in
//   tab order (Start is disabled and Log out hidden while no desktop is signed in), and Save,
//   then Cancel, come before it while the dialog is open.
// - Signed in, in the program's test build: the window rests compact and stays so after
//   Cancel. Its buttons are clicked, as the bar's items lie uncovered there.
TEST_F(ProgramTest, TheControlsPageMountsAndItsSettingsButtonExpandsTheBarUntilCancel) {
  const auto work_area = desktop_work_area();
  const auto compact = windowing::compact_bounds(work_area, k_desktop_scale);
  const auto expanded = windowing::expanded_bounds(work_area, k_desktop_scale);
  // The compact bar: 720 x 72, centred, near the bottom of the work area; expanded: the work area
  // but for a 12-px strip at its bottom.
  ASSERT_EQ(compact.width, 720u);
  ASSERT_EQ(compact.height, 72u);
  ASSERT_EQ(expanded,
            (WindowBounds{work_area.x, work_area.y, work_area.width, work_area.height - 12}));
  std::optional<x_geometry> seen;
  {
    SCOPED_TRACE("signed out");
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

    ASSERT_TRUE(controls_reach(expanded, seen))
        << "the signed-out controls window is " << geometry_text(seen);
    // The panel's own sign-in, started as it mounted, has ended before the keys are pressed.
    constexpr std::string_view k_begin = "[quillora:auth-command] begin_auth_login invoked";
    ASSERT_TRUE(poll_until(
        [&] {
          return stderr_has_line_starting("[quillora:auth-render] phase=after status=failed");
        },
        30s))
        << program_stderr();
    const auto begun = stderr_lines_starting(k_begin).size();
    const auto controls = window_titled(title_of(events::k_controls_label));
    const auto keys = [&](const std::string& names) {
      return run_quietly("xdotool windowfocus --sync " + controls + " key --delay 50 " + names);
    };
    const auto window = geometry_of(controls);
    ASSERT_TRUE(window);
    const auto before = settled_screen_with_drawn(window->bounds);
    ASSERT_TRUE(before);
    const auto changes = watch_controls();

    ASSERT_TRUE(keys("shift+Tab space"));
    // The dialog is drawn over the sign-in panel: much of the window changes, where the panel's
    // own motion and the button's focus ring change a few hundred pixels at most.
    constexpr int k_dialog_pixels = 20000;
    int changed = 0;
    // The pixels of the window that differ from the screen before the dialog opened.
    const auto count_changed = [&] {
      const auto now = capture_screen();
      if (!now || now->rgb.size() != before->rgb.size())
        return false;
      changed = 0;
      for (auto y = std::max(window->bounds.y, 0);
           y < std::min(window->bounds.y + static_cast<std::int32_t>(window->bounds.height),
                        now->height);
           ++y) {
        for (auto x = std::max(window->bounds.x, 0);
             x < std::min(window->bounds.x + static_cast<std::int32_t>(window->bounds.width),
                          now->width);
             ++x)
          changed += now->at(x, y) != before->at(x, y) ? 1 : 0;
      }
      return true;
    };
    EXPECT_TRUE(poll_until([&] { return count_changed() && changed >= k_dialog_pixels; }))
        << "the settings button opened no dialog: " << changed << " pixels of the window changed";
    ASSERT_TRUE(keys("shift+Tab shift+Tab space"));
    // Cancel asks for the compact bar and the signed-out page at once for the expanded window
    // again; a window manager may apply the two requests as one, so the compact bar in between
    // need not be seen. What must be seen: the dialog gone and the window expanded.
    EXPECT_TRUE(poll_until([&] { return count_changed() && changed < k_dialog_pixels; }))
        << "Cancel left the dialog up: " << changed
        << " pixels of the window differ from before it opened";
    const auto settled = settled_controls();
    EXPECT_EQ(geometry_text(settled), geometry_text(x_geometry{expanded, "IsViewable"}))
        << "after Cancel, the controls window took " << changes_text(*changes);
    // The keys reached the settings button and the dialog, not the sign-in panel's Try again,
    // which would also have asked for the expanded window.
    EXPECT_EQ(stderr_lines_starting(k_begin).size(), begun) << program_stderr();
    m_program.reset();
  }
  {
    SCOPED_TRACE("signed in");
    ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::signed_in));
    const auto changes = watch_controls();
    ASSERT_NO_FATAL_FAILURE(click_in_controls("btn-settings"));
    EXPECT_TRUE(controls_reach(expanded, seen))
        << "the settings button left the controls window " << geometry_text(seen);
    EXPECT_TRUE(poll_until([&] {
      return page_script(events::k_controls_label, k_settings_dialog_open).text == "true";
    })) << "the settings dialog did not open";
    ASSERT_NO_FATAL_FAILURE(click_in_controls("btn-settings-cancel"));
    EXPECT_TRUE(controls_reach(compact, seen))
        << "Cancel left the controls window " << geometry_text(seen);
    const auto settled = settled_controls();
    EXPECT_EQ(geometry_text(settled), geometry_text(x_geometry{compact, "IsViewable"}))
        << "after Cancel, the controls window took " << changes_text(*changes);
    EXPECT_EQ(page_script(events::k_controls_label, k_settings_dialog_open).text, "false");
    EXPECT_TRUE(changes_pass(*changes, {size_name(expanded), size_name(compact)}))
        << changes_text(*changes);
  }
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
