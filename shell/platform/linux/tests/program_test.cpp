// The program itself, started as a child process on the private desktop that the wrapper brings
// up: what it writes on stderr, its windows as the X server sees them, the clicks through the
// overlay, its click-through shortcut, its tray as a panel sees it, how it ends, the overlay
// page's storage from one run to the next as the screen shows it, and, in the program's test build
// with stand-ins for its servers, one spoken line of a live session on the screen and in a sound
// server of the test's own. Every test starts a fresh program (or several, one after the other)
// and stops it by its pid.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_context/application_context.hpp"
#include "backend/windowing/shortcuts.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/process_usage.hpp"
#include "shell/platform/linux/tests/program_fixture.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "shell/platform/linux/tests/x_pointer.hpp"
#include "testing/beside_this_program.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/pulse_daemon.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

constexpr std::string_view k_frontend_prefix = "[quillora:frontend] ";
constexpr std::string_view k_controls_bootstrap =
    "[quillora:frontend] window=controls bootstrap readyState=";

// X windows -------------------------------------------------------------------------------------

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
  return windowing::bounds_from_edges(first_column, first_row, last_column + 1, last_row + 1);
}

// `box` grown by a margin on every side, within `area`: where to look for a panel expected at
// `box`. Where the panel was drawn before can stay on the screen for a while after it moved (seen
// under the compositor), and those places must lie outside.
WindowBounds near(const WindowBounds& box, const WindowBounds& area) {
  constexpr std::int32_t margin = 40;
  return windowing::bounds_from_edges(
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
  // sign-in panel while no desktop is signed in (the tray's Show Controls below places it compact
  // again).
  const auto controls_place = windowing::expanded_bounds(work_area, k_desktop_scale);
  for (const auto& window : description.windows) {
    SCOPED_TRACE(window.label);
    const auto id = window_titled(window.title);
    ASSERT_FALSE(id.empty());
    std::optional<x_geometry> geometry;
    if (window.label == events::k_overlay_label || window.label == events::k_controls_label) {
      // Placed after creation: polled, as a window manager applies it later.
      const auto expected = window.label == events::k_overlay_label ? work_area : controls_place;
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
    // The application's 32 x 32 icon, the hidden window's too.
    const auto icon =
        command_output("xprop -id " + id + " -notype -f _NET_WM_ICON 32c _NET_WM_ICON");
    EXPECT_TRUE(icon.value_or("").starts_with("_NET_WM_ICON = 32, 32, ")) << icon.value_or("");
  }
  // Show Controls places the bar compact, where the sign-in panel has no room; the page, still
  // without a signed-in desktop, asks for the expanded window again, and there the window rests.
  std::optional<x_geometry> settled;
  ASSERT_NO_FATAL_FAILURE(show_controls_from_the_tray(&settled));
  EXPECT_EQ(geometry_text(settled), geometry_text(x_geometry{controls_place, "IsViewable"}))
      << "after Show Controls while signed out";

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
  // The expanded controls window (the sign-in panel) would cover the target.
  ASSERT_NO_FATAL_FAILURE(hide_controls_with_the_tray());
  const auto overlay = toplevel_of_id(window_titled(title_of(events::k_overlay_label)));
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
  ASSERT_EQ(windowing::k_click_through_shortcut, "CommandOrControl+Shift+T");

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

// On a busy machine the indicator may see the panel's watcher before its own bus connection, and
// then never registers; the program makes it again. Provoked by holding back that connection.
TEST_F(ProgramTest, TheTrayRegistersWhenTheIndicatorSeesThePanelBeforeItsBus) {
  // A sanitizer's runtime must come first among the program's libraries, before any preload.
  if (k_sanitized_build)
    GTEST_SKIP() << "a preloaded library does not go with a sanitizer's runtime";
  m_program_env.push_back("LD_PRELOAD=" +
                          quillora::testing::beside_this_program(QUILLORA_SLOW_INDICATOR_BUS_PATH));
  start_and_wait_until_ready();
  const auto tray = wait_for_tray_menu();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(stderr_has_line_starting(
      "[quillora:shell] the tray icon did not register with the panel; made again"))
      << program_stderr();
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
  ASSERT_EQ(windowing::k_click_through_shortcut, "CommandOrControl+Shift+T");

  std::optional<WindowBounds> left_at;  // where the previous run left the panel
  for (std::size_t run = 0; run <= endings.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    session_panel().forget_items();
    start_and_wait_until_ready();
    // The expanded controls window (the sign-in panel) would cover the panel.
    ASSERT_NO_FATAL_FAILURE(hide_controls_with_the_tray());
    const auto overlay_geometry = geometry_of(window_titled(title_of(events::k_overlay_label)));
    ASSERT_TRUE(overlay_geometry);
    const auto overlay = overlay_geometry->bounds;
    // Hidden: no part of the screen is the bar.
    const WindowBounds controls{0, 0, 0, 0};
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

// The program in its test build (program_probe: stand-ins for its servers only) runs one live
// session with speech on; the provider answers with one final line and its translation. The
// overlay draws the line over a window it lets show through, the relay speaks the translation,
// and the audio window plays it into the test's own sound server and acknowledges it.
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
  start_probe();
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting("[probe] pages up"); }, 60s))
      << program_stderr();
  // The probe's desktop is signed in, so the controls page, once it has shown that state, keeps
  // its compact bar, which leaves the overlay's panel and the window beneath uncovered.
  ASSERT_TRUE(poll_until([&] { return stderr_has_line_starting(k_signed_in_rendered); }, 60s))
      << program_stderr();
  {
    std::optional<x_geometry> seen;
    ASSERT_TRUE(
        controls_reach(windowing::compact_bounds(desktop_work_area(), k_desktop_scale), seen))
        << "the signed-in controls window is " << geometry_text(seen) << "\n"
        << program_stderr();
  }

  const auto overlay_geometry = geometry_of(window_titled(title_of(events::k_overlay_label)));
  const auto controls_geometry = geometry_of(window_titled(title_of(events::k_controls_label)));
  const auto target_geometry = geometry_of(m_target_window);
  ASSERT_TRUE(overlay_geometry && controls_geometry && target_geometry);
  const auto overlay = overlay_geometry->bounds;
  const auto controls = controls_geometry->bounds;
  const auto target = target_geometry->bounds;
  // The panel sits in the lower part of the overlay, below the window beneath (whose black
  // border would count as a panel's edge).
  const auto target_bottom = target.y + static_cast<std::int32_t>(target.height);
  const auto below_target = windowing::bounds_from_edges(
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

  ASSERT_TRUE(probe_command("start spoken-line"));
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

  // The clip's playback limit is the clip's length and 5 s on the real clock, which a program
  // built with ThreadSanitizer, beside a second such program and the fuzzers, may overrun and
  // rightly report. The speech path's concurrency is checked under ThreadSanitizer end to end
  // through the command layer.
  if (k_thread_sanitized_build)
    GTEST_SKIP() << "the playback's real-time limit does not hold at ThreadSanitizer's speed";

  // The spoken translation: synthesised by the relay, sent to the audio page, played and
  // acknowledged once, without an error.
  ASSERT_TRUE(poll_until(
      [&] {
        const auto acknowledged =
            stderr_lines_starting("[probe] request audio audio_playback_completed ");
        return !acknowledged.empty() && acknowledged.front().ends_with(R"(","error":null})");
      },
      60s))
      << program_stderr();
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
  // 1.5 s of a sine of half amplitude: nearly all of its 36,000 samples exceed 1000.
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
  // is never asked for, so it never starts. It also starts its stand-in servers
  // first and shows a signed-in desktop, so it may take a little longer than the program.
  session_panel().forget_items();
  start_probe();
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
