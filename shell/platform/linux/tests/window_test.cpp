// The GTK shell's windows as the X server sees them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// A command that gives no value becomes an empty text, in which no expected line is found, so a
// poll just tries again. The title goes between single quotes and must not hold one itself.
std::string window_info(const std::string& title) {
  return command_output("xwininfo -name '" + title + "'").value_or("");
}

// The property goes in unquoted, so it may carry xprop options in front of the name, as the icon
// check below does with its format.
std::string window_property(const std::string& title, const std::string& property) {
  return command_output("xprop -name '" + title + "' " + property).value_or("");
}

// A plain substring search: "Width: 320" is also found in "Width: 3200", so a caller that needs
// the exact number ends the line with a newline. The text sought may span lines too.
bool has_line(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

class WindowTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test's body, so no test starts before
  // all three pages are there.
  void SetUp() override {
    for (const char* label : {"overlay", "controls", "audio"})
      ASSERT_TRUE(wait_for_page(label)) << label;
  }
};

// Checks the windows from outside the process, with xwininfo and xprop, against one table row per
// window; the hidden window goes through the same checks up to the window state.
TEST_F(WindowTest, WindowsAreMadeInTheDescriptionsOrderWithTheirFlags) {
  auto& shell = test_shell();
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"overlay", "controls", "audio"}));
  struct expectation {
    const char* title;
    bool mapped;
    const char* map_state;
    // Two neighbouring lines of xwininfo's output, with its line break and indent, so width and
    // height are matched together.
    const char* size;
    bool rgba;
    bool above;
  };
  const std::vector<expectation> expected{
      {"Quillora Test Overlay", true, "Map State: IsViewable", "Width: 400\n  Height: 300", true,
       true},
      {"Quillora Test Controls", true, "Map State: IsViewable", "Width: 300\n  Height: 120", false,
       false},
      {"Quillora Test Audio", false, "Map State: IsUnMapped", "Width: 200\n  Height: 100", false,
       false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    std::string info;
    // The last output stays in info, both for the failure message and for the depth check after
    // the wait.
    ASSERT_TRUE(pump_until([&] {
      info = window_info(e.title);
      return has_line(info, e.map_state) && has_line(info, e.size);
    })) << info;
    // Compared both ways: the overlay must have the 32-bit depth that carries alpha, and the other
    // two must not.
    EXPECT_EQ(has_line(info, "Depth: 32"), e.rgba) << info;
    // No decorations: the Motif hints ask the window manager for none.
    EXPECT_TRUE(has_line(window_property(e.title, "_MOTIF_WM_HINTS"), "0x2, 0x0, 0x0"));
    // The description's icon, the hidden window's too: width, height, then each pixel of
    // test_icon() as one ARGB value (0xff112233, 0x80445566, 0x00000000, 0xffff0000).
    EXPECT_EQ(window_property(e.title, "-notype -f _NET_WM_ICON 32c _NET_WM_ICON"),
              "_NET_WM_ICON = 2, 2, 4279312947, 2151961958, 0, 4294901760\n");
    // The window state is told when a window is mapped.
    if (!e.mapped)
      continue;
    const auto state = window_property(e.title, "_NET_WM_STATE");
    EXPECT_TRUE(has_line(state, "_NET_WM_STATE_SKIP_TASKBAR")) << state;
    EXPECT_TRUE(has_line(state, "_NET_WM_STATE_SKIP_PAGER")) << state;
    EXPECT_EQ(has_line(state, "_NET_WM_STATE_ABOVE"), e.above) << state;
  }
}

// Known labels are checked by what the X server reports after each call, an unknown one by the
// error each call returns.
TEST_F(WindowTest, WindowCallsMoveShowAndHideTheWindowAndRefuseUnknownLabels) {
  auto& shell = test_shell();
  ASSERT_TRUE(shell.set_position("controls", 500, 420));
  ASSERT_TRUE(shell.set_size("controls", 320, 140));
  std::string info;
  // All four values must hold in one and the same output; a window moved but not yet resized keeps
  // the poll going.
  EXPECT_TRUE(pump_until([&] {
    info = window_info("Quillora Test Controls");
    return has_line(info, "Absolute upper-left X:  500") &&
           has_line(info, "Absolute upper-left Y:  420") && has_line(info, "Width: 320") &&
           has_line(info, "Height: 140");
  })) << info;

  ASSERT_TRUE(shell.show("audio"));
  EXPECT_TRUE(pump_until(
      [] { return has_line(window_info("Quillora Test Audio"), "Map State: IsViewable"); }));
  // Hidden again, which leaves the window unmapped, the state the first test expects of it.
  ASSERT_TRUE(shell.hide("audio"));
  EXPECT_TRUE(pump_until(
      [] { return has_line(window_info("Quillora Test Audio"), "Map State: IsUnMapped"); }));

  // The list's elements must share one type, so the queries that return a value are checked apart,
  // below the loop.
  for (const auto& result :
       {shell.show("nobody"), shell.hide("nobody"), shell.focus("nobody"),
        shell.set_position("nobody", 0, 0), shell.set_size("nobody", 1, 1),
        shell.set_ignore_cursor_events("nobody", true), shell.reload("nobody")}) {
    // Fatal, since the next line reads the error, which only a failed result has.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "no window is labelled nobody");
  }
  EXPECT_FALSE(shell.scale_factor("nobody"));
  EXPECT_FALSE(shell.monitor_work_area("nobody"));
  EXPECT_FALSE(shell.has_window("nobody"));
  EXPECT_TRUE(shell.has_window("audio"));
}

// The controls window switches between a slim bar and nearly the whole screen. Its page fills
// whatever size it has, so what the page's contents measure must not keep it from shrinking back;
// and the window manager learns each size as the window's only one.
TEST_F(WindowTest, AWindowTheUserMayNotResizeTakesEachSizeItIsGivenLargerOrSmaller) {
  auto& shell = test_shell();
  struct size_case {
    std::uint32_t width;
    std::uint32_t height;
  };
  // Growing and shrinking take turns, so each smaller size follows a larger one. The last is the
  // size the first test expects of this window.
  for (const auto& c :
       {size_case{900, 500}, size_case{320, 140}, size_case{1000, 700}, size_case{300, 120}}) {
    const auto width = std::to_string(c.width);
    const auto height = std::to_string(c.height);
    SCOPED_TRACE(width + "x" + height);
    ASSERT_TRUE(shell.set_size("controls", c.width, c.height));
    std::string info;
    std::string hints;
    // Geometry and hints are read anew on each pass and must agree in the same one. The newline
    // after each number keeps "Width: 300" from matching 3000. Minimum and maximum both equal the
    // size given, which is what fixes the window's size.
    EXPECT_TRUE(pump_until([&] {
      info = window_info("Quillora Test Controls");
      hints = window_property("Quillora Test Controls", "WM_NORMAL_HINTS");
      return has_line(info, "Width: " + width + "\n") &&
             has_line(info, "Height: " + height + "\n") &&
             has_line(hints, "program specified minimum size: " + width + " by " + height) &&
             has_line(hints, "program specified maximum size: " + width + " by " + height);
    })) << info
        << hints;
  }
}

TEST_F(WindowTest, MonitorQueriesAnswerInPhysicalPixels) {
  auto& shell = test_shell();
  const auto primary = shell.primary_monitor();
  ASSERT_TRUE(primary);
  // Two layers: the outer result says whether the query worked, the inner optional whether there
  // is a primary monitor. Hence the double dereference below.
  ASSERT_TRUE(primary->has_value());
  EXPECT_EQ(**primary, (WindowBounds{0, 0, 1280, 800}));
  // Without a window manager nothing is reserved.
  EXPECT_EQ(shell.monitor_work_area("overlay"), (WindowBounds{0, 0, 1280, 800}));
  // At a scale of 1 logical and physical pixels coincide.
  const auto scale = shell.scale_factor("controls");
  ASSERT_TRUE(scale);
  EXPECT_EQ(*scale, 1.0);
}

// Both windows lie under the click: the overlay covers 0 to 400 by 0 to 300, the controls 20 to
// 320 by 20 to 140, and the click lands at 60, 60. Only stacking and the overlay's input setting
// decide which page reports it.
TEST_F(WindowTest, AClickPassesThroughTheOverlayOnlyWhileItIgnoresTheMouse) {
  auto& shell = test_shell();
  // The controls window beneath the overlay's top-left corner; the overlay above it.
  ASSERT_TRUE(shell.set_position("overlay", 0, 0));
  // The tests above move and resize this window, so this one sets both itself.
  ASSERT_TRUE(shell.set_position("controls", 20, 20));
  ASSERT_TRUE(shell.set_size("controls", 300, 120));
  ASSERT_TRUE(pump_until([] {
    return has_line(window_info("Quillora Test Controls"), "Absolute upper-left X:  20");
  }));
  // With the controls on top, they would take the click in every step and the overlay's setting
  // would not show.
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell.native_window("overlay"))));
  pump_pending();

  struct step {
    bool ignore;
    const char* reached;
  };
  // The third step shows that ignoring can be switched on again after it was off.
  for (const auto& s : {step{true, "controls"}, step{false, "overlay"}, step{true, "controls"}}) {
    SCOPED_TRACE(s.ignore ? "ignoring" : "taking the mouse");
    ASSERT_TRUE(shell.set_ignore_cursor_events("overlay", s.ignore));
    pump_pending();
    // Must come before the click: a request left from the step before would end the wait at once
    // and be read as this step's answer.
    test_backend::get().clear();
    // The click comes from a process of its own through the X server, which picks the window as it
    // does for a real mouse.
    ASSERT_TRUE(command_output("xdotool mousemove 60 60 click 1"));
    // Fatal on a timeout, because front() below needs at least one request.
    ASSERT_TRUE(pump_until([] { return !test_backend::get().requests().empty(); }));
    const auto seen = test_backend::get().requests();
    EXPECT_EQ(seen.front().label, s.reached);
    // For the controls the payload is {"clicked":"controls"}: the page itself names who was
    // clicked.
    EXPECT_EQ(seen.front().payload, concat({R"({"clicked":")", s.reached, "\"}"}));
  }
  // The last step left the overlay ignoring the mouse; this makes it take clicks again.
  ASSERT_TRUE(shell.set_ignore_cursor_events("overlay", false));
  pump_pending();
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
