/*
 * Runs the window commands against a headless shell that records window calls and events as text
 * lines, and compares the reply, those lines and the overlay flags. A page request goes through
 * the dispatcher to bodies bound to the shell and the flag cell, and the asynchronous ones finish
 * only when the io_context runs. The fixture's `call` therefore fires the request, runs the
 * context and keeps the recorded lines for `done()`. Tests that need fresh state for each case, or
 * several threads, use a window_command_rig instead.
 */
#include "backend/commands/window_commands.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/commands/command_table.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/commands/sync_commands.hpp"
#include "backend/commands/tests/window_command_bodies.hpp"
#include "backend/windowing/overlay_state_cell.hpp"
#include "testing/headless_shell.hpp"
#include "testing/window_call_lines.hpp"

namespace quillora::commands {
namespace {

using quillora::testing::headless_shell;
using testing_support::window_command_bodies;
using windowing::overlay_state_cell;
using calls = std::vector<std::string>;
using op = headless_shell::window_op;

using quillora::testing::concat;
using quillora::testing::k_show_compact;
using quillora::testing::overlay_state_sent;

// Replies and events are compared as text, so the key order here is part of what is checked:
// (true, false) gives {"clickThrough":true,"statusUiVisible":false}.
std::string flags_json(bool click_through, bool visible) {
  return std::string(R"({"clickThrough":)") + (click_through ? "true" : "false") +
         R"(,"statusUiVisible":)" + (visible ? "true" : "false") + "}";
}

class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() {
    m_shell->set_request_handler(
        [this](shell::page_request& request) { return m_dispatcher.invoke_handler(request); });
  }

  // Calls `command` from `window`, runs its task and returns the one answer; the shell's record
  // holds only what the command did.
  shell::page_reply call(std::string_view command, std::string payload = "{}",
                         std::string window = "controls") {
    // Drops what earlier calls and the test's own set-up may have recorded.
    m_shell->clear_calls();
    auto record = m_shell->fire_page_request(std::move(window), std::string(command),
                                             shell::json_payload{std::move(payload)});
    // An io_context that has run out of work stays stopped, and a second run() would return at
    // once without running the new task. restart() is what allows several calls in one test.
    m_io.restart();
    m_io.run();
    EXPECT_EQ(record->replies().size(), 1u);
    // The first line is the shell's own note of the request, so it is removed and done() starts
    // with the first thing the command did.
    auto calls = m_shell->calls();
    calls.erase(calls.begin());  // "request WINDOW COMMAND"
    m_done = std::move(calls);
    return record->reply().value_or(shell::page_reply{false, "no reply"});
  }

  // Reads the flags from the cell itself, past the dispatcher, so a test can tell a wrong flag
  // from a wrong reply. The coroutine writes to a local by reference, which holds because run()
  // finishes it before the function returns; value() throws if it never stored anything. No
  // request is fired, so done() still describes the last call.
  page_protocol::OverlayState stored() {
    std::optional<page_protocol::OverlayState> flags;
    boost::asio::co_spawn(
        m_io, [&]() -> boost::asio::awaitable<void> { flags = co_await m_cell->snapshot(); },
        boost::asio::detached);
    m_io.restart();
    m_io.run();
    return flags.value();
  }

  headless_shell& shell() { return *m_shell; }
  const calls& done() const { return m_done; }

  boost::asio::io_context m_io;
  std::shared_ptr<headless_shell> m_shell = std::make_shared<headless_shell>();
  std::shared_ptr<overlay_state_cell> m_cell = std::make_shared<overlay_state_cell>();
  std::vector<std::pair<std::string, std::string>> m_diagnostics;
  // Must come after m_shell and m_cell, which its initialiser dereferences; the bodies keep
  // references to both.
  command_dispatcher m_dispatcher{
      m_io.get_executor(),
      window_command_bodies(*m_shell, *m_cell, [this](std::string scope, std::string message) {
        m_diagnostics.emplace_back(std::move(scope), std::move(message));
      })};
  calls m_done;
};

// ---- the overlay flags ----

TEST_F(WindowCommandsTest, OverlayStateAtStartIsClickThroughAndVisible) {
  EXPECT_EQ(call("get_overlay_state", "{}", "overlay"),
            (shell::page_reply{true, flags_json(true, true)}));
  // Reading the flags touches no window and sends no event.
  EXPECT_TRUE(done().empty());
}

TEST_F(WindowCommandsTest, SetClickThroughChangesTheWindowThenTheFlagThenTellsBothPages) {
  // Both flags start as true, so the first value is a change and the second changes it back. The
  // repeated true shows that setting the same value again still calls the window and tells the
  // pages.
  for (const bool enabled : {false, true, true}) {
    SCOPED_TRACE(enabled);
    const std::string json = flags_json(enabled, true);
    EXPECT_EQ(call("set_click_through", enabled ? R"({"enabled":true})" : R"({"enabled":false})"),
              (shell::page_reply{true, json}));
    // The whole record is compared in order: the window is looked up, then changed, and the events
    // go out last, carrying the same text as the reply.
    EXPECT_EQ(done(),
              concat({"has_window overlay", std::string("set_ignore_cursor_events overlay ") +
                                                (enabled ? "true" : "false")},
                     overlay_state_sent(json)));
    EXPECT_EQ(shell().window("overlay")->ignores_cursor, enabled);
    EXPECT_EQ(stored().click_through, enabled);
  }
}

// Both ways to fail must leave the flags at their starting values and send no event. They differ
// in how far the command gets before it stops.
TEST_F(WindowCommandsTest, AFailedClickThroughChangesNothingAndSendsNothing) {
  struct failure_case {
    const char* name;
    std::function<void(headless_shell&)> arrange;
    std::string reply;
    calls done;
  };
  // With no overlay window the command ends after the lookup. When the window refuses, the call
  // itself is still recorded, and the shell's failure text becomes the message of the reply.
  const failure_case cases[] = {
      {"no overlay",
       [](headless_shell& s) { s.remove_window("overlay"); },
       R"({"code":"overlay_window_missing","message":"Overlay window is unavailable",)"
       R"("recoverable":true,"source":"overlay","suggestedAction":"Restart the application"})",
       {"has_window overlay"}},
      {"refused",
       [](headless_shell& s) {
         s.set_failure("overlay", op::set_ignore_cursor_events, "no input region");
       },
       R"({"code":"click_through_failed","message":"no input region","recoverable":true,)"
       R"("source":"overlay","suggestedAction":"Use the tray menu to retry"})",
       {"has_window overlay", "set_ignore_cursor_events overlay false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that a removed window or an armed failure does not carry over to
    // the next.
    testing_support::window_command_rig rig;
    auto& pages = rig.shell;
    auto& io = rig.io;
    c.arrange(pages);
    pages.clear_calls();
    auto record = pages.fire_page_request("controls", "set_click_through",
                                          shell::json_payload{R"({"enabled":false})"});
    // Fired before the context runs, so both request lines come ahead of the lines in c.done. Its
    // reply shows that the failed command left the flags alone.
    auto state = pages.fire_page_request("overlay", "get_overlay_state", shell::json_payload{"{}"});
    io.run();
    EXPECT_EQ(record->reply(), (shell::page_reply{false, c.reply}));
    EXPECT_EQ(state->reply(), (shell::page_reply{true, flags_json(true, true)}));
    EXPECT_EQ(pages.calls(),
              concat({"request controls set_click_through", "request overlay get_overlay_state"},
                     c.done));
  }
}

// ---- the controls bar ----

TEST_F(WindowCommandsTest, ToggleStatusUiHidesThenShowsCompact) {
  // The bar starts visible, so the first toggle hides it; the flag is sent only after the window
  // has been hidden.
  EXPECT_EQ(call("toggle_status_ui"), (shell::page_reply{true, flags_json(true, false)}));
  EXPECT_EQ(done(), concat({"has_window controls", "hide controls"},
                           overlay_state_sent(flags_json(true, false))));
  EXPECT_FALSE(shell().window("controls")->visible);

  EXPECT_EQ(call("toggle_status_ui"), (shell::page_reply{true, flags_json(true, true)}));
  // Showing again uses the compact placement, then tells the controls page that settings are
  // closed, and only then sends the flags.
  EXPECT_EQ(done(), concat(concat(k_show_compact, {"emit controls controls://settings false"}),
                           overlay_state_sent(flags_json(true, true))));
  EXPECT_TRUE(shell().window("controls")->visible);
  // The bar comes back without taking the keyboard focus, unlike the expanded mode below, which
  // ends with a focus call.
  EXPECT_FALSE(shell().window("controls")->focused);
}

TEST_F(WindowCommandsTest, ToggleStatusUiWithoutControlsWindowStillHidesTheBar) {
  // A missing window is no error when hiding: the lookup is recorded, no hide follows, and the
  // flag still changes to false and is sent.
  shell().remove_window("controls");
  EXPECT_EQ(call("toggle_status_ui", "{}", "overlay"),
            (shell::page_reply{true, flags_json(true, false)}));
  EXPECT_EQ(done(), concat({"has_window controls"}, overlay_state_sent(flags_json(true, false))));
  EXPECT_FALSE(stored().status_ui_visible);
}

// A refused window change keeps the flag saying what the window shows, so the next toggle still
// does what the user asked the first one for.
TEST_F(WindowCommandsTest, AFailedToggleKeepsTheFlagWithTheWindow) {
  shell().set_failure("controls", op::hide, "hide refused");
  EXPECT_EQ(call("toggle_status_ui"),
            (shell::page_reply{false, R"({"code":"controls_hide_failed","message":"hide refused",)"
                                      R"("recoverable":true,"source":"window",)"
                                      R"("suggestedAction":"Use the tray menu to retry"})"}));
  // The record ends at the refused call: no state event goes out, because the flag has not
  // changed.
  EXPECT_EQ(done(), (calls{"has_window controls", "hide controls"}));
  EXPECT_TRUE(stored().status_ui_visible);

  // Passing nullopt takes the armed failure away, so the same toggle can now succeed.
  shell().set_failure("controls", op::hide, std::nullopt);
  EXPECT_EQ(call("toggle_status_ui"), (shell::page_reply{true, flags_json(true, false)}));
  // Index 1 is the line after the lookup. A second hide, not a show, proves that the refused
  // toggle did not flip the flag.
  EXPECT_EQ(done().at(1), "hide controls");

  // Showing again fails: still hidden, and the flag says so.
  shell().set_failure("controls", op::show, "show refused");
  EXPECT_EQ(call("toggle_status_ui"),
            (shell::page_reply{false, R"({"code":"controls_show_failed","message":"show refused",)"
                                      R"("recoverable":true,"source":"window",)"
                                      R"("suggestedAction":"Use the tray menu to retry"})"}));
  // The refused show is recorded like one that works, so the lines equal the full compact
  // sequence; what is absent are the settings and state events that follow a successful show.
  EXPECT_EQ(done(), k_show_compact);
  EXPECT_FALSE(stored().status_ui_visible);
}

// Concurrent toggles flip in turn: an even number of them ends where it began, with the window
// and the last "overlay://state" agreeing with the flag.
TEST(WindowCommandsConcurrencyTest, OverlappingCallsLeaveWindowsAndFlagsAgreeing) {
  testing_support::window_command_rig rig;
  auto& pages = rig.shell;
  auto& io = rig.io;

  // Forty toggles from visible must end at visible. The click-through calls mix 14 true and 26
  // false, and their final value depends on the order in which they run, so the test checks only
  // that window, flag and last event agree on it.
  constexpr int k_calls = 40;
  std::vector<std::shared_ptr<headless_shell::reply_record>> records;
  for (int i = 0; i < k_calls; ++i) {
    records.push_back(pages.fire_page_request(
        "controls", "set_click_through",
        shell::json_payload{i % 3 == 0 ? R"({"enabled":true})" : R"({"enabled":false})"}));
    records.push_back(
        pages.fire_page_request("controls", "toggle_status_ui", shell::json_payload{"{}"}));
  }
  // All requests are queued before the first thread starts, so no worker finds the context empty
  // at the beginning. Each run() returns when no work is left, and the joins make the shell's
  // state stable for the checks below.
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&io] { io.run(); });
  for (auto& worker : workers)
    worker.join();

  for (const auto& record : records)
    ASSERT_TRUE(record->reply() && record->reply()->ok);
  // A last request, run on this thread alone, reads the final flags through the same command the
  // page uses. The context stopped when the workers finished, so it needs a restart first.
  auto state = pages.fire_page_request("overlay", "get_overlay_state", shell::json_payload{"{}"});
  io.restart();
  io.run();
  const std::string json = state->reply().value().json;
  EXPECT_EQ(json.find(R"("statusUiVisible":true)") != std::string::npos, true) << json;
  const bool click_through = json.find(R"("clickThrough":true)") != std::string::npos;
  EXPECT_EQ(pages.window("overlay")->ignores_cursor, click_through);
  EXPECT_TRUE(pages.window("controls")->visible);

  // Each match overwrites the one before, so the last event sent to the controls page remains. If
  // an event could go out after a newer flag change had already been sent, the page would keep an
  // old state and this comparison would fail.
  std::string last_sent;
  for (const auto& line : pages.calls())
    if (line.starts_with("emit controls overlay://state "))
      last_sent = line.substr(std::string_view("emit controls overlay://state ").size());
  EXPECT_EQ(last_sent, json);
}

// ---- set_controls_mode and apply_subtitle_preferences ----

TEST_F(WindowCommandsTest, SetControlsModePlacesTheBar) {
  // Expanding reads the monitor, the work area and the scale factor before it places the bar, and
  // gives it the focus at the end.
  EXPECT_EQ(call("set_controls_mode", R"({"expanded":true})"), (shell::page_reply{true, "null"}));
  EXPECT_EQ(done(), (calls{"has_window controls", "primary_monitor", "monitor_work_area controls",
                           "scale_factor controls", "set_position controls 0 0",
                           "set_size controls 1920 1028", "show controls", "focus controls"}));
  // Collapsing gives the same sequence as showing through the toggle, but sends no settings or
  // state event.
  EXPECT_EQ(call("set_controls_mode", R"({"expanded":false})"), (shell::page_reply{true, "null"}));
  EXPECT_EQ(done(), k_show_compact);

  // Here a missing window is an error, while toggle_status_ui accepts it when hiding.
  shell().remove_window("controls");
  EXPECT_EQ(call("set_controls_mode", R"({"expanded":false})"),
            (shell::page_reply{false,
                               R"({"code":"controls_window_missing","message":"Controls window is )"
                               R"(unavailable","recoverable":true,"source":"window",)"
                               R"("suggestedAction":"Restart the application"})"}));
}

// Only the accepted values reach the overlay, exactly as the page sent them.
TEST_F(WindowCommandsTest, SubtitlePreferencesAreCheckedThenSentAsReceived) {
  // One reply serves for every value out of bounds; it does not say which field was wrong.
  const std::string refused =
      R"({"code":"invalid_subtitle_preferences","message":"Subtitle layout, font size, or visible )"
      R"(lines are invalid","recoverable":true,"source":"settings","suggestedAction":"Reset the )"
      R"(subtitle panel and retry"})";
  // `sent`: the overlay's payload, keys in their own order whatever the page's order was; none
  // when refused.
  struct preferences_case {
    const char* preferences;
    const char* sent;
  };
  const preferences_case cases[] = {
      {R"({"layout":"original-translation","fontSize":32,"visibleLines":4,"reset":true})",
       R"({"layout":"original-translation","fontSize":32,"visibleLines":4,"reset":true})"},
      {R"({"layout":"translation","fontSize":20,"visibleLines":1,"reset":false})",
       R"({"layout":"translation","fontSize":20,"visibleLines":1,"reset":false})"},
      {R"({"reset":true,"visibleLines":3,"fontSize":28,"layout":"translation","x":1})",
       R"({"layout":"translation","fontSize":28,"visibleLines":3,"reset":true})"},
      {R"({"layout":"translation","fontSize":22,"visibleLines":2,"reset":false})", nullptr},
      {R"({"layout":"translation","fontSize":36,"visibleLines":2,"reset":false})", nullptr},
      {R"({"layout":"translation","fontSize":24,"visibleLines":0,"reset":false})", nullptr},
      {R"({"layout":"translation","fontSize":24,"visibleLines":5,"reset":false})", nullptr},
      {R"({"layout":"original","fontSize":24,"visibleLines":2,"reset":false})", nullptr},
      {R"({"layout":"Translation","fontSize":24,"visibleLines":2,"reset":false})", nullptr},
      {R"({"layout":"translation ","fontSize":24,"visibleLines":2,"reset":true})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferences);
    const auto reply =
        call("apply_subtitle_preferences", std::string(R"({"preferences":)") + c.preferences + "}");
    if (c.sent) {
      EXPECT_EQ(reply, (shell::page_reply{true, "null"}));
      // The event is the only line: the command sends it without looking up the overlay window
      // first.
      EXPECT_EQ(done(), (calls{std::string("emit overlay preferences://subtitle ") + c.sent}));
    } else {
      EXPECT_EQ(reply, (shell::page_reply{false, refused}));
      EXPECT_TRUE(done().empty());
    }
  }

  // Comes after the loop so that it does not disturb the rows above. The payload is the first
  // accepted row, so the error can only come from sending, and the shell's text becomes the
  // message.
  shell().refuse_events("web view gone");
  EXPECT_EQ(
      call("apply_subtitle_preferences",
           std::string(R"({"preferences":)") + cases[0].preferences + "}"),
      (shell::page_reply{false, R"({"code":"subtitle_preferences_emit_failed","message":"web view )"
                                R"(gone","recoverable":true,"source":"overlay",)"
                                R"("suggestedAction":"Open Settings and retry"})"}));
}

// The first unreadable argument is the reply, and the command does nothing.
TEST_F(WindowCommandsTest, UnreadableArgumentsAreRefusedBeforeAnyWork) {
  struct refusal_case {
    const char* command;
    const char* payload;
    std::string reply;
  };
  // These arguments fail while they are being read, so the reply is a plain sentence and not the
  // structured error used for values out of bounds. Types are not converted: 1 and "true" are no
  // booleans, and 24.0 is refused as floating point although its value is whole.
  const refusal_case cases[] = {
      {"set_click_through", "{}",
       "invalid args `enabled` for command `set_click_through`: command set_click_through missing "
       "required key enabled"},
      {"set_click_through", R"({"enabled":1})",
       "invalid args `enabled` for command `set_click_through`: invalid type: integer `1`, "
       "expected a boolean"},
      {"set_controls_mode", R"({"expanded":"true"})",
       "invalid args `expanded` for command `set_controls_mode`: invalid type: string \"true\", "
       "expected a boolean"},
      {"apply_subtitle_preferences",
       R"({"preferences":{"layout":"translation","fontSize":24.0,"visibleLines":2,"reset":false}})",
       "invalid args `preferences` for command `apply_subtitle_preferences`: invalid type: "
       "floating point `24.0`, expected u32"},
      {"apply_subtitle_preferences",
       R"({"preferences":{"layout":"translation","fontSize":24,"reset":false}})",
       "invalid args `preferences` for command `apply_subtitle_preferences`: missing field "
       "`visibleLines`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(call(c.command, c.payload), (shell::page_reply{false, shell::json_text(c.reply)}));
    EXPECT_TRUE(done().empty());
  }
  // Checked once after all rows: the flags still equal a default OverlayState, so no refused
  // command touched them.
  EXPECT_EQ(stored(), page_protocol::OverlayState{});
}

}  // namespace
}  // namespace quillora::commands
