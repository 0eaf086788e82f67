/*
 * Checks window placement in two ways: the pure geometry through tables of inputs with exact
 * expected rectangles, and the functions that reach the shell through a headless_shell that
 * records calls as text. Tests of the second kind first set what the shell reports or refuses,
 * then run one placement function, then compare both its result and the recorded calls. The
 * recorded order matters as much as the values, since it shows which steps had run when a failure
 * stopped the sequence. The record grows until clear_calls, so a test with several phases either
 * clears it or expects the sum.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/windowing/window_placement.hpp"
#include "testing/headless_shell.hpp"

namespace quillora::shell {
// Readable failures: "(x, y, width, height)".
void PrintTo(const WindowBounds& b, std::ostream* out) {
  *out << "(" << b.x << ", " << b.y << ", " << b.width << ", " << b.height << ")";
}
}  // namespace quillora::shell

namespace quillora::windowing {
namespace {

using testing::headless_shell;
using window_op = headless_shell::window_op;

// Positions are signed and lengths unsigned, so the edge rows below need the limits of both types.
constexpr std::int32_t k_i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t k_i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t k_u32_max = std::numeric_limits<std::uint32_t>::max();
const double k_nan = std::numeric_limits<double>::quiet_NaN();
const double k_inf = std::numeric_limits<double>::infinity();

// One row feeds the same work area and scale to both layouts, so a rounding or clamping change
// shows up in the compact and the expanded result together.
struct bounds_case {
  const char* name{};
  WindowBounds work_area;
  double scale{};
  WindowBounds compact;
  WindowBounds expanded;
};

// At scale 1.25 the margin is 15, the height 90 and the preferred width 900, so on 2560 x 1392 the
// bar gets x = (2560 - 900) / 2 = 830 and y = 1392 - 15 - 90 = 1287, while the expanded height is
// 1392 - 15 = 1377. At 721 wide the preferred 720 no longer fits between two margins of 12, which
// leaves 697.
TEST(WindowPlacementTest, CompactAndExpandedBounds) {
  const bounds_case cases[] = {
      {"full hd at 1.0", {0, 0, 1920, 1040}, 1.0, {600, 956, 720, 72}, {0, 0, 1920, 1028}},
      {"1.25 on a larger screen",
       {0, 0, 2560, 1392},
       1.25,
       {830, 1287, 900, 90},
       {0, 0, 2560, 1377}},
      {"1.125: 13.5 rounds to 14",
       {0, 0, 1920, 1040},
       1.125,
       {555, 945, 810, 81},
       {0, 0, 1920, 1026}},
      {"600 wide: the bar shrinks", {0, 0, 600, 1040}, 1.0, {12, 956, 576, 72}, {0, 0, 600, 1028}},
      {"721 wide", {0, 0, 721, 1040}, 1.0, {12, 956, 697, 72}, {0, 0, 721, 1028}},
      {"zero width", {0, 0, 0, 1040}, 1.0, {0, 956, 0, 72}, {0, 0, 0, 1028}},
      {"scale 0 counts as 1.0", {0, 0, 1920, 1040}, 0.0, {600, 956, 720, 72}, {0, 0, 1920, 1028}},
      {"NaN counts as 1.0", {0, 0, 1920, 1040}, k_nan, {600, 956, 720, 72}, {0, 0, 1920, 1028}},
      {"negative counts as 1.0", {0, 0, 1920, 1040}, -2.0, {600, 956, 720, 72}, {0, 0, 1920, 1028}},
      {"infinity counts as 1.0",
       {0, 0, 1920, 1040},
       k_inf,
       {600, 956, 720, 72},
       {0, 0, 1920, 1028}},
      {"offset work area",
       {-1920, 40, 1920, 1040},
       1.0,
       {-1320, 996, 720, 72},
       {-1920, 40, 1920, 1028}},
      // Lower than margin and bar: the bar stands at the top of the work area, never above it.
      {"tiny work area", {0, 0, 10, 10}, 1.0, {5, 0, 0, 72}, {0, 0, 10, 0}},
      {"tiny work area, offset", {100, 200, 30, 80}, 1.0, {112, 200, 6, 72}, {100, 200, 30, 68}},
      {"height exactly margin and bar", {0, 0, 1920, 84}, 1.0, {600, 0, 720, 72}, {0, 0, 1920, 72}},
      // Lengths saturate: two margins do not wrap the width, the position does not wrap.
      {"huge scale", {0, 0, 1920, 1040}, 1e300, {960, 0, 0, k_u32_max}, {0, 0, 1920, 0}},
      {"huge work area",
       {k_i32_max, k_i32_max, k_u32_max, k_u32_max},
       1.0,
       {k_i32_max, k_i32_max, 720, 72},
       {k_i32_max, k_i32_max, k_u32_max, k_u32_max - 12}},
      {"work area at the lowest position",
       {k_i32_min, k_i32_min, 1920, 1040},
       1.0,
       {k_i32_min + 600, k_i32_min + 956, 720, 72},
       {k_i32_min, k_i32_min, 1920, 1028}},
  };
  // The trace puts the row's name into a failure message, and EXPECT lets the remaining rows run
  // after a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowing::compact_bounds(c.work_area, c.scale), c.compact);
    EXPECT_EQ(windowing::expanded_bounds(c.work_area, c.scale), c.expanded);
  }
}

// Unlike the two layout functions, scaled_length takes the scale as given: infinity yields the
// largest length and NaN yields 0, where the layouts would fall back to 1.0. The row 12 x
// 1.0416666 is 12.4999992 and must round down, while 1 x 0.5 sits exactly on the half and must
// round up to 1.
TEST(WindowPlacementTest, ScaledLengthRoundsHalfAwayAndClamps) {
  struct length_case {
    double length;
    double scale;
    std::uint32_t expected;
  };
  const length_case cases[] = {
      {12, 1.125, 14},
      {12, 1.0416666, 12},
      {72, 1.125, 81},
      {720, 1.125, 810},
      {1, 0.5, 1},
      {1, 0.49, 0},
      {12, -1.0, 0},
      {12, 1e300, k_u32_max},
      {12, k_inf, k_u32_max},
      {12, k_nan, 0},
      {4294967295.4, 1.0, k_u32_max},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the two factors identify the failing one.
    SCOPED_TRACE(std::to_string(c.length) + " x " + std::to_string(c.scale));
    EXPECT_EQ(windowing::scaled_length(c.length, c.scale), c.expected);
  }
}

// From the lowest to the highest signed edge the true distance is 4294967295, which an unsigned
// width could hold, yet the expected value is 2147483647 because the difference saturates as a
// signed number first. The reversed pair gives -100 and ends at 0.
TEST(WindowPlacementTest, EdgesOfAWorkAreaSaturate) {
  struct edges_case {
    const char* name{};
    std::int32_t left{}, top{}, right{}, bottom{};
    WindowBounds expected;
  };
  const edges_case cases[] = {
      {"plain", 0, 0, 1920, 1040, {0, 0, 1920, 1040}},
      {"second monitor on the left", -1920, 0, 0, 1040, {-1920, 0, 1920, 1040}},
      {"wider than a signed 32-bit number",
       k_i32_min,
       k_i32_min,
       k_i32_max,
       k_i32_max,
       {k_i32_min, k_i32_min, static_cast<std::uint32_t>(k_i32_max),
        static_cast<std::uint32_t>(k_i32_max)}},
      {"reversed", 100, 100, 0, 0, {100, 100, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowing::bounds_from_edges(c.left, c.top, c.right, c.bottom), c.expected);
  }
}

// Runs the three sources in turn on one shell: a work area known for the window, none known, and a
// primary monitor lower than the task bar allowance.
TEST(WindowPlacementTest, WorkAreaOfTheWindowsMonitorOrThePrimaryLessTheTaskBar) {
  headless_shell shell;
  shell.set_work_area("controls", WindowBounds{1920, 0, 2560, 1400});
  // The extra parentheses keep the macro from splitting the braced values at their commas.
  EXPECT_EQ(windowing::primary_work_area(shell, "controls").value(),
            (WindowBounds{1920, 0, 2560, 1400}));

  // Without a work area for the window the fallback applies: the expected 992 is a monitor height
  // of 1080 less 88.
  shell.set_work_area("controls", std::nullopt);
  EXPECT_EQ(windowing::primary_work_area(shell, "controls").value(),
            (WindowBounds{0, 0, 1920, 992}));

  // 50 - 88 is negative, so the height must stop at 0 instead of wrapping to a huge unsigned
  // number.
  shell.set_primary_monitor(std::optional<WindowBounds>(WindowBounds{0, 0, 800, 50}));
  EXPECT_EQ(windowing::primary_work_area(shell, "controls").value(), (WindowBounds{0, 0, 800, 0}));
  // The record covers all three lookups. The primary monitor is asked first even when the window's
  // own work area then decides the result.
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"primary_monitor", "monitor_work_area controls",
                                      "primary_monitor", "monitor_work_area controls",
                                      "primary_monitor", "monitor_work_area controls"}));
}

// Separates two outcomes of the same query: the shell reports an error, whose text becomes the
// message, or it succeeds with no monitor, which carries a fixed message of its own.
TEST(WindowPlacementTest, MonitorFailures) {
  headless_shell shell;
  shell.set_primary_monitor(shell::shell_error{"no display connection"});
  EXPECT_EQ(
      windowing::primary_work_area(shell, "controls").error(),
      error::AppError::with_message("work_area_monitor_failed", "window", "no display connection",
                                    true, "Use the tray menu to restore the controls window"));
  // The explicit empty optional means a successful answer without a monitor, not a shell error.
  shell.set_primary_monitor(std::optional<WindowBounds>());
  EXPECT_EQ(windowing::primary_work_area(shell, "controls").error(),
            error::AppError::create("work_area_monitor_missing", "window",
                                    "The primary monitor is unavailable", true,
                                    "Reconnect the display or restart the application"));
}

TEST(WindowPlacementTest, PositionBeforeSizeAndAFailedPositionLeavesTheSize) {
  const WindowBounds bounds{600, 956, 720, 72};
  headless_shell shell;
  // With the position refused, the record must hold a single call, which proves that the size was
  // not attempted.
  shell.set_failure("controls", window_op::set_position, "position refused");
  auto moved = windowing::set_window_bounds(shell, "controls", bounds);
  // ASSERT rather than EXPECT, because the next lines read the error and make sense only after a
  // failure.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "window_position_failed");
  EXPECT_EQ(moved.error().message, "position refused");
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"set_position controls 600 956"});

  shell.clear_calls();
  // Passing no message lifts the earlier refusal, so that this phase gets past the position and
  // fails at the size.
  shell.set_failure("controls", window_op::set_position, std::nullopt);
  shell.set_failure("controls", window_op::set_size, "size refused");
  auto sized = windowing::set_window_bounds(shell, "controls", bounds);
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error(),
            error::AppError::with_message("window_size_failed", "window", "size refused", true,
                                          "Use the tray menu to restore the controls window"));
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"set_position controls 600 956",
                                                     "set_size controls 720 72"}));
  // The new position stays although the size failed: nothing is rolled back, and the size is still
  // 0 by 0.
  EXPECT_EQ(shell.window("controls")->bounds, (WindowBounds{600, 956, 0, 0}));
}

// The full call list fixes the order: existence, work area, scale, position, size, show. The y of
// 956 comes from a work area 1040 high (1040 - 12 - 72); the fallback height of 992 would have
// given 908.
TEST(WindowPlacementTest, ShowControlsWindowCompactOrExpanded) {
  headless_shell shell;
  ASSERT_TRUE(windowing::show_controls_window(shell, false));
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"has_window controls", "primary_monitor",
                                      "monitor_work_area controls", "scale_factor controls",
                                      "set_position controls 600 956", "set_size controls 720 72",
                                      "show controls"}));
  // The compact bar must not take the focus; the focus call appears only in the expanded run
  // below.
  EXPECT_FALSE(shell.window("controls")->focused);

  shell.clear_calls();
  ASSERT_TRUE(windowing::show_controls_window(shell, true));
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"has_window controls", "primary_monitor",
                                      "monitor_work_area controls", "scale_factor controls",
                                      "set_position controls 0 0", "set_size controls 1920 1028",
                                      "show controls", "focus controls"}));
  EXPECT_TRUE(shell.window("controls")->focused);
}

// Each row refuses one step and expects that step to be the last recorded call, so a function that
// carried on after an error would fail here even with the right error.
TEST(WindowPlacementTest, ShowControlsWindowStopsAtTheFirstFailure) {
  struct failure_case {
    const char* name;
    // An optional is needed because a missing window is not a refused operation: the window has to
    // be removed instead.
    std::optional<window_op> failing;  // none: the window is missing
    error::AppError expected;
    std::string last_call;
  };
  const failure_case cases[] = {
      {"missing window", std::nullopt,
       error::AppError::create("controls_window_missing", "window",
                               "Controls window is unavailable", true, "Restart the application"),
       "has_window controls"},
      {"scale factor", window_op::scale_factor,
       error::AppError::with_message("window_scale_factor_failed", "window", "refused", true,
                                     "Use the tray menu to restore the controls window"),
       "scale_factor controls"},
      {"show", window_op::show,
       error::AppError::with_message("controls_show_failed", "window", "refused", true,
                                     "Use the tray menu to retry"),
       "show controls"},
      {"focus", window_op::focus,
       error::AppError::with_message("controls_focus_failed", "window", "refused", true,
                                     "Use the settings shortcut to retry"),
       "focus controls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each row keeps refusals and recorded calls from leaking into the next one.
    headless_shell shell;
    if (c.failing)
      shell.set_failure("controls", *c.failing, "refused");
    else
      shell.remove_window("controls");
    // Expanded, because the compact form never reaches the focus step and the last row could not
    // fail.
    auto shown = windowing::show_controls_window(shell, true);
    // A row that unexpectedly succeeds ends the whole test, so later rows do not run.
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), c.expected);
    EXPECT_EQ(shell.calls().back(), c.last_call);
  }
}

// The overlay takes the work area unscaled, while the bar is laid out for scale 1.25. Both rest on
// the monitor of the controls window, so only "controls" is queried. The list also shows that
// start-up neither checks for the windows nor shows or focuses them.
TEST(WindowPlacementTest, StartUpPlacesTheOverlayOverTheWorkAreaAndTheBarCompact) {
  headless_shell shell;
  shell.set_scale_factor("controls", 1.25);
  // Same numbers as the 1.25 row of the geometry table, hence 830, 1287, 900 and 90.
  shell.set_work_area("controls", WindowBounds{0, 0, 2560, 1392});
  ASSERT_TRUE(windowing::place_windows_at_start(shell));
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"primary_monitor", "monitor_work_area controls",
                                      "set_position overlay 0 0", "set_size overlay 2560 1392",
                                      "scale_factor controls", "set_position controls 830 1287",
                                      "set_size controls 900 90"}));
}

// A code can belong to a placement error and still be rejected: "controls_show_failed" suggests a
// different action, so asking window_error for it throws instead of returning an error.
TEST(WindowPlacementTest, WindowErrorTakesOnlyTheFourRestoreCodes) {
  EXPECT_EQ(windowing::window_error("window_size_failed", shell::shell_error{"gone"}).message,
            "gone");
  // The cast to void discards a nodiscard result on purpose, as only the throw matters.
  EXPECT_THROW((void)windowing::window_error("controls_show_failed", shell::shell_error{"gone"}),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillora::windowing
