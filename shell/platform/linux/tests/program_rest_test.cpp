// The program at rest, in each state a window can rest in: what its pages animate (none may
// animate without end), how its bar and its settings dialog look on the screen (the bar's items
// side by side and uncovered, the closed drop-downs' text readable; screenshots are kept), and
// what it costs: CPU time and memory per state, beside the same figures for empty web views on
// the same display. The pages are looked into through the program's test build (program_probe),
// which can run a script in them; the figures come from the program itself where it reaches the
// state on its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "backend/events/page_names.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/process_usage.hpp"
#include "shell/platform/linux/tests/program_fixture.hpp"
#include "shell/platform/linux/tests/screen_image.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "shell/platform/linux/tests/x_pointer.hpp"
#include "testing/pulse_daemon.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

namespace json = boost::json;

// The three windows' labels, each page looked into.
constexpr std::string_view k_labels[] = {events::k_overlay_label, events::k_controls_label,
                                         events::k_audio_label};

// The page's animations that repeat without end and are running, each as "<name> on <element>
// in <the nearest element with an id around it>": an animation of an element that is not
// displayed does not exist, so what is listed is drawn.
constexpr std::string_view k_endless_animations = R"(
const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() +
  (e.getAttribute("class") ? "." + e.getAttribute("class").trim().split(/\s+/).join(".") : "");
const around = (e) => { const p = e.parentElement === null ? null : e.parentElement.closest("[id]");
  return p === null ? "the page" : name(p); };
return document.getAnimations()
  .filter((a) => a.playState === "running" && a.effect !== null &&
    a.effect.getComputedTiming().iterations === Infinity)
  .map((a) => (a.animationName || a.id || "an animation") + " on " +
    (a.effect.target ? name(a.effect.target) + " in " + around(a.effect.target) : "no element"));
)";

// The items of the status bar as they are drawn: each button, the usage gauge and each other
// element without element children, when displayed and not empty. Each with its box in the
// window (left, top, right, bottom), grown by its text where the text may overflow it, and the
// name of the element that takes the pointer at the middle of its own box when that is not the
// item or a part of it.
constexpr std::string_view k_bar_items = R"(
const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() +
  (e.getAttribute("class") ? "." + e.getAttribute("class").trim().split(/\s+/).join(".") : "");
const items = [];
const walk = (parent) => {
  for (const child of parent.children) {
    if (getComputedStyle(child).display === "none") continue;
    if (child.tagName === "BUTTON" || child.id === "usage-status" || child.children.length === 0)
      items.push(child);
    else walk(child);
  }
};
walk(document.querySelector("#status-bar"));
return items.filter((e) => {
  const own = e.getBoundingClientRect();
  return getComputedStyle(e).visibility === "visible" && own.width > 0 && own.height > 0;
}).map((e) => {
  const own = e.getBoundingClientRect();
  const box = [own.left, own.top, own.right, own.bottom];
  if (getComputedStyle(e).overflowX === "visible" && e.textContent.trim() !== "") {
    const range = document.createRange();
    range.selectNodeContents(e);
    const text = range.getBoundingClientRect();
    if (text.width > 0) {
      box[0] = Math.min(box[0], text.left);
      box[1] = Math.min(box[1], text.top);
      box[2] = Math.max(box[2], text.right);
      box[3] = Math.max(box[3], text.bottom);
    }
  }
  const x = own.left + own.width / 2;
  const y = own.top + own.height / 2;
  const hit = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ?
    document.elementFromPoint(x, y) : null;
  return { name: name(e), box, covered: hit !== null && !e.contains(hit) ? name(hit) : "" };
});
)";

// The settings dialog's drop-downs that are displayed, each with its box in the window.
constexpr std::string_view k_dialog_selects = R"(
return [...document.querySelectorAll("#settings-overlay select")]
  .filter((s) => s.getBoundingClientRect().width > 0)
  .map((s) => { const r = s.getBoundingClientRect(); return { name: "#" + s.id,
    box: [r.left, r.top, r.right, r.bottom] }; });
)";

struct page_box {
  std::string name;
  double left = 0, top = 0, right = 0, bottom = 0;
  std::string covered;
};

std::vector<page_box> page_boxes(const page_answer& answer) {
  std::vector<page_box> out;
  if (!answer.ok)
    return out;
  boost::system::error_code error;
  const auto value = json::parse(answer.text, error);
  if (error || !value.is_array())
    return out;
  for (const auto& item : value.as_array()) {
    const auto& object = item.as_object();
    const auto& box = object.at("box").as_array();
    page_box entry;
    entry.name = json::value_to<std::string>(object.at("name"));
    entry.left = box.at(0).to_number<double>();
    entry.top = box.at(1).to_number<double>();
    entry.right = box.at(2).to_number<double>();
    entry.bottom = box.at(3).to_number<double>();
    if (const auto* covered = object.if_contains("covered"))
      entry.covered = json::value_to<std::string>(*covered);
    out.push_back(std::move(entry));
  }
  return out;
}

// Two boxes share more than a hair (anti-aliased edges of neighbours may touch).
bool overlap(const page_box& a, const page_box& b) {
  constexpr double hair = 0.5;
  return std::min(a.right, b.right) - std::max(a.left, b.left) > hair &&
         std::min(a.bottom, b.bottom) - std::max(a.top, b.top) > hair;
}

std::string box_text(const page_box& box) {
  char text[96];
  std::snprintf(text, sizeof text, "%s [%.1f..%.1f x %.1f..%.1f]", box.name.c_str(), box.left,
                box.right, box.top, box.bottom);
  return text;
}

class ProgramRestTest : public ProgramTest {
 protected:
  // No page of the three runs an animation without end.
  void expect_no_endless_animation(std::string_view state) {
    for (const auto label : k_labels) {
      const auto answer = page_script(label, k_endless_animations);
      ASSERT_TRUE(answer.ok) << label << ": " << answer.text;
      EXPECT_EQ(answer.text, "[]")
          << "while " << state << ", the " << label << " page runs animations without end";
    }
  }

  // The bar's items lie side by side, each uncovered at its middle.
  void expect_bar_items_apart(std::string_view state) {
    const auto answer = page_script(events::k_controls_label, k_bar_items);
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto items = page_boxes(answer);
    ASSERT_FALSE(items.empty()) << answer.text;
    std::string covered, overlapping;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].covered.empty())
        covered += "\n  " + items[i].name + " under " + items[i].covered;
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (overlap(items[i], items[j]))
          overlapping += "\n  " + box_text(items[i]) + " and " + box_text(items[j]);
      }
    }
    EXPECT_EQ(covered, "") << "while " << state << ", items of the bar lie under other elements";
    EXPECT_EQ(overlapping, "") << "while " << state << ", items of the bar overlap";
  }
};

// The sign-in panel's states without a signed-in desktop, as the program has them: expanded at
// start, what the tray's Show Controls then shows, and the settings dialog opened by its
// shortcut. Animations that repeat without end repaint the window for as long as they run (on
// the CPU here: WebKit paints its tiles in software), so none may run while nothing happens.
TEST_F(ProgramRestTest, NoEndlessAnimationRunsWhileTheSignedOutWindowsRest) {
  ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::program));
  expect_no_endless_animation("the sign-in panel shows expanded");
  ASSERT_NO_FATAL_FAILURE(show_controls_from_the_tray());
  expect_no_endless_animation("the window rests after Show Controls");
  ASSERT_NO_FATAL_FAILURE(open_settings_with_the_shortcut());
  ASSERT_TRUE(poll_until([&] {
    return page_script(events::k_controls_label, k_settings_dialog_open).text == "true";
  })) << "the settings dialog did not open";
  expect_no_endless_animation("the settings dialog is open");
}

// A signed-in desktop: the bar at rest, then a live session (speech off) whose provider has sent
// three lines, which the overlay shows, and the overlay still showing them once the session has
// stopped. While the session runs its lease is active, which the
// bar's usage gauge shows; nobody speaks, so nothing needs to move: a gauge that moves for as long
// as the session runs has the web process composite its window in software without end (about a
// core, the figures at rest show).
TEST_F(ProgramRestTest, NoEndlessAnimationRunsWhileTheSignedInWindowsRest) {
  quillora::testing::pulse_daemon pulse;
  ASSERT_TRUE(pulse.start()) << "the private PulseAudio server did not start";
  ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::signed_in));
  expect_no_endless_animation("the signed-in bar rests");
  ASSERT_TRUE(probe_command("start three-lines"));
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& line : stderr_lines_starting("[probe] event overlay subtitle://update ")) {
          if (line.find(R"("translatedText":"Nos vemos allí.")") != std::string::npos &&
              line.find(R"("isFinal":true)") != std::string::npos)
            return true;
        }
        return false;
      },
      60s))
      << program_stderr();
  // The lines are drawn, and the overlay's scroller has ended its moves.
  std::this_thread::sleep_for(1s);
  expect_no_endless_animation("the overlay shows three lines of a live session");
  // Stopped as the controls page stops it: the lines stay, and nothing runs any more.
  const auto shown = overlay_lines();
  ASSERT_TRUE(shown && !shown->empty() && shown->back() == "Nos vemos allí.")
      << "the overlay during the session; its updates:\n"
      << overlay_updates();
  ASSERT_NO_FATAL_FAILURE(stop_probe_session());
  ASSERT_EQ(overlay_lines(), shown) << "the overlay after the session's stop; its updates:\n"
                                    << overlay_updates();
  expect_no_endless_animation("the overlay shows three lines after the session's stop");
}

// The status bar, compact, without and with a signed-in desktop: no item covers another (a text
// that runs into its neighbour counts with the text's own box) and no layer of the page covers
// an item. The screens are kept.
TEST_F(ProgramRestTest, TheBarsItemsNeitherOverlapNorLieCovered) {
  {
    SCOPED_TRACE("signed out");
    ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::program));
    ASSERT_NO_FATAL_FAILURE(show_controls_from_the_tray());
    keep_screenshot("bar-signed-out");
    expect_bar_items_apart("the bar rests signed out");
    m_program.reset();
  }
  {
    SCOPED_TRACE("signed in");
    ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::signed_in));
    keep_screenshot("bar-signed-in");
    expect_bar_items_apart("the bar rests signed in");
  }
}

// The settings dialog's closed drop-downs (languages, subtitle layout, size and lines): their
// text, as drawn on the screen, stands out from their own background by at least WCAG's 4.5:1
// for text. Measured inside each box, away from its border and from the arrow at its right end.
TEST_F(ProgramRestTest, TheSettingsDropDownsTextStandsOutFromTheirBackground) {
  ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::program));
  ASSERT_NO_FATAL_FAILURE(open_settings_with_the_shortcut());
  ASSERT_TRUE(poll_until([&] {
    return page_script(events::k_controls_label, k_settings_dialog_open).text == "true";
  })) << "the settings dialog did not open";
  const auto selects = page_boxes(page_script(events::k_controls_label, k_dialog_selects));
  ASSERT_FALSE(selects.empty()) << "no drop-down shows in the settings dialog";
  const auto window = geometry_of(window_titled(title_of(events::k_controls_label)));
  ASSERT_TRUE(window);
  const auto on_screen = [&](const page_box& box, int inset, int right_inset) {
    return windowing::bounds_from_edges(
        window->bounds.x + static_cast<std::int32_t>(box.left) + inset,
        window->bounds.y + static_cast<std::int32_t>(box.top) + inset,
        window->bounds.x + static_cast<std::int32_t>(box.right) - right_inset,
        window->bounds.y + static_cast<std::int32_t>(box.bottom) - inset);
  };
  // Painted once every drop-down's box, border included, holds more than its background: a
  // window just resized shows the desktop where it has not painted yet.
  std::optional<screen_pixels> screen;
  poll_until([&] {
    screen = settled_screen();
    return screen && std::all_of(selects.begin(), selects.end(), [&](const page_box& select) {
             return contrast_within(*screen, on_screen(select, 0, 0)).ratio > 1.05;
           });
  });
  ASSERT_TRUE(screen);
  keep_screenshot(*screen, "settings-dialog");
  constexpr int inset = 4, arrow = 28;
  for (const auto& select : selects) {
    const auto box = on_screen(select, inset, arrow);
    ASSERT_GT(box.width, 0u) << box_text(select);
    ASSERT_GT(box.height, 0u) << box_text(select);
    const auto seen = contrast_within(*screen, box);
    char colours[64];
    std::snprintf(colours, sizeof colours, "text #%06x on #%06x", seen.text, seen.background);
    std::printf("[figure] drop-down %s: %s, contrast %.2f:1\n", select.name.c_str(), colours,
                seen.ratio);
    EXPECT_GE(seen.ratio, 4.5) << select.name << ": " << colours;
  }
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
