/*
 * Drives the headless shell directly, without the shared contract, and checks both what its calls
 * return and the text lines it records. Each test builds its own shell, installs handlers or
 * failures, fires what a page, key or exit would cause, and then compares the results. The
 * expected call lists are exact and ordered, so a new or moved record line in the shell changes
 * these tests too. Two tests also use a second thread, and join it before they look at what it
 * did.
 */
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/headless_shell.hpp"

namespace quillora::testing {
namespace {

using calls = std::vector<std::string>;

// Requests that reach no command are answered by the shell itself, as the real one does.
TEST(HeadlessShellTest, PageRequestsAreAnsweredOnce) {
  headless_shell shell;
  shell.set_permissions("overlay", {"get_overlay_state"});
  shell.set_request_handler([](shell::page_request& request) {
    if (request.command != "get_overlay_state")
      return false;
    EXPECT_EQ(request.window_label, "overlay");
    EXPECT_TRUE(request.reply.succeed("true"));
    // The first reply stands: a second one is turned down with false, and the size check below
    // finds a single recorded reply.
    EXPECT_FALSE(request.reply.succeed("false"));
    return true;
  });

  struct request_case {
    const char* label{};
    const char* command{};
    shell::page_reply expected;
  };
  // Three ways to an answer. The overlay's granted command reaches the handler. tts_stop is
  // outside the overlay's granted set and gets the ACL refusal. "controls" was never given a set,
  // so its command is not refused that way; the handler returns false for it and the shell answers
  // "not found".
  const request_case cases[] = {
      {"overlay", "get_overlay_state", {true, "true"}},
      {"overlay", "tts_stop", {false, "\"Command tts_stop not allowed by ACL\""}},
      {"controls", "no_such_command", {false, "\"Command no_such_command not found\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto record = shell.fire_page_request(c.label, c.command, shell::json_payload{"{}"});
    ASSERT_EQ(record->replies().size(), 1u);
    EXPECT_EQ(*record->reply(), c.expected);
  }
}

// A handler that keeps the request for a task answers later, from another thread.
TEST(HeadlessShellTest, ARequestMovedIntoATaskIsAnsweredLater) {
  headless_shell shell;
  std::vector<shell::page_request> kept;
  shell.set_request_handler([&](shell::page_request& request) {
    // Moving the request out takes its reply along, and returning true tells the shell that the
    // request was accepted. It must not be answered at this point, hence the empty reply() after
    // the firing call.
    kept.push_back(std::move(request));
    return true;
  });
  auto record = shell.fire_page_request("controls", "get_session_state", shell::json_payload{"{}"});
  EXPECT_FALSE(record->reply());
  std::thread task([&] { (void)kept.front().reply.succeed("\"idle\""); });
  // Joining first makes sure that the answer has been given before the record is read.
  task.join();
  EXPECT_EQ(*record->reply(), (shell::page_reply{true, "\"idle\""}));
}

TEST(HeadlessShellTest, WindowCallsFailAsTheTestSaysAndAreStillRecorded) {
  headless_shell shell;
  // The failure covers one operation on one window: hide("controls") still succeeds further down.
  // show("nowhere") fails without any failure being set, since there is no such window.
  shell.set_failure("controls", headless_shell::window_op::show, "display gone");
  auto shown = shell.show("controls");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, "display gone");
  EXPECT_FALSE(shell.show("nowhere"));
  EXPECT_TRUE(shell.hide("controls"));
  EXPECT_FALSE(shell.window("controls")->visible);
  // From here on emitting fails, yet the attempt still adds its "emit" line to the record.
  shell.refuse_events("loop ended");
  EXPECT_FALSE(shell.emit_to("controls", "app://error", "{}"));
  EXPECT_EQ(shell.calls(), (calls{"show controls", "show nowhere", "hide controls",
                                  "emit controls app://error {}"}));
}

// The loop runs work queued from other threads and ends when an exit proceeds; an exit that the
// handler holds back keeps it running.
TEST(HeadlessShellTest, RunEndsWhenAnExitProceeds) {
  headless_shell shell;
  int requests = 0;
  // The first request (code 3, from the worker) is held back, and the handler queues a second one
  // with code 0. That one makes `requests` 2 and proceeds, so run() returns 0 and not 3.
  shell.set_exit_request_handler([&](int) {
    if (++requests > 1)
      return shell::exit_decision::proceed;
    (void)shell.run_on_main_thread([&] { shell.request_exit(0); });
    return shell::exit_decision::prevent;
  });
  bool set_up = false;
  // Declared outside the setup function because it has to be joined after run() has returned;
  // destroying a joinable std::thread would end the process.
  std::thread worker;
  const int code = shell.run([&]() -> shell::shell_result<void> {
    set_up = true;
    worker = std::thread([&] { shell.request_exit(3); });
    return {};
  });
  worker.join();
  EXPECT_TRUE(set_up);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shell.exit_code(), 0);
  // "run_on_main_thread" stands before "exit_request 3 prevent" because the handler queues its
  // work before it returns the decision that the second line records.
  EXPECT_EQ(shell.calls(),
            (calls{"run", "request_exit 3", "run_on_main_thread", "exit_request 3 prevent",
                   "request_exit 0", "exit_request 0 proceed"}));
  // Once the run has ended, no more work is accepted for the main thread.
  EXPECT_FALSE(shell.run_on_main_thread([] {}));
}

// A setup error makes run() return 1 at once: the record has the setup's message and no exit
// request.
TEST(HeadlessShellTest, AFailedSetupEndsTheRun) {
  headless_shell shell;
  EXPECT_EQ(shell.run([]() -> shell::shell_result<void> {
    return shell::shell_error{"controls window is unavailable"};
  }),
            1);
  EXPECT_EQ(shell.calls(), (calls{"run", "setup_failed controls window is unavailable"}));
}

// Handlers and queued work are caught at their root, as the real shell does it.
TEST(HeadlessShellTest, AThrowingHandlerEndsOnlyItsOwnCall) {
  headless_shell shell;
  // The throw leaves the request unanswered, so the shell supplies the failure reply itself and
  // the page is not left waiting.
  shell.set_request_handler([](shell::page_request&) -> bool { throw std::runtime_error("boom"); });
  auto record = shell.fire_page_request("controls", "get_auth_state", shell::json_payload{"{}"});
  EXPECT_EQ(record->replies(), (std::vector<shell::page_reply>{
                                   {false, "\"Command get_auth_state ended without a reply\""}}));

  ASSERT_TRUE(shell.register_shortcut(
      "A", [](std::string_view, shell::shortcut_state) { throw std::runtime_error("shortcut"); }));
  EXPECT_TRUE(shell.fire_shortcut("A", shell::shortcut_state::pressed));
  // Throws an int, which carries no message, so its line is a bare "handler_threw". An exit
  // handler that throws does not block the exit: it proceeds with the requested code 2.
  shell.set_exit_request_handler([](int) -> shell::exit_decision { throw 7; });
  (void)shell.run_on_main_thread([] { throw std::runtime_error("queued"); });
  shell.request_exit(2);
  // The throwing task and the exit request were both queued before the loop started. They are kept
  // until now, which is why their "handler_threw" lines come after "run".
  EXPECT_EQ(shell.run({}), 2);
  EXPECT_EQ(shell.calls(),
            (calls{"request controls get_auth_state", "handler_threw boom", "register_shortcut A",
                   "handler_threw shortcut", "run_on_main_thread", "request_exit 2", "run",
                   "handler_threw queued", "handler_threw", "exit_request 2 proceed"}));
}

TEST(HeadlessShellTest, ShortcutsFireWithTheirAcceleratorUntilUnregistered) {
  headless_shell shell;
  std::vector<std::string> fired;
  ASSERT_TRUE(shell.register_shortcut(
      "CommandOrControl+Shift+T", [&](std::string_view accelerator, shell::shortcut_state s) {
        fired.push_back(std::string(accelerator) +
                        (s == shell::shortcut_state::pressed ? " pressed" : " released"));
      }));
  // A refused second registration leaves the first handler in place; the two firings that follow
  // still reach it.
  EXPECT_FALSE(shell.register_shortcut("CommandOrControl+Shift+T", {}));
  EXPECT_TRUE(shell.fire_shortcut("CommandOrControl+Shift+T", shell::shortcut_state::pressed));
  EXPECT_TRUE(shell.fire_shortcut("CommandOrControl+Shift+T", shell::shortcut_state::released));
  EXPECT_TRUE(shell.unregister_shortcut("CommandOrControl+Shift+T"));
  // The false result and the two entries in `fired` together show that the handler is no longer
  // called.
  EXPECT_FALSE(shell.fire_shortcut("CommandOrControl+Shift+T", shell::shortcut_state::pressed));
  EXPECT_EQ(fired, (std::vector<std::string>{"CommandOrControl+Shift+T pressed",
                                             "CommandOrControl+Shift+T released"}));
}

TEST(HeadlessShellTest, TrayItemsChangeState) {
  headless_shell shell;
  shell::tray_definition tray;
  tray.id = "main";
  tray.menu = {shell::menu_item("a", "A"), shell::menu_separator()};
  tray.menu.front().checked = false;
  ASSERT_TRUE(shell.create_tray(tray));
  EXPECT_FALSE(shell.create_tray(tray));
  EXPECT_TRUE(shell.set_tray_item_enabled("main", "a", false));
  EXPECT_TRUE(shell.set_tray_item_checked("main", "a", true));
  EXPECT_FALSE(shell.set_tray_item_enabled("main", "", false));
  // Read back from the shell and not from the local `tray`, since the setters above were given
  // only ids.
  const auto item = shell.tray("main")->menu.front();
  EXPECT_FALSE(item.enabled);
  EXPECT_EQ(item.checked, true);
}

}  // namespace
}  // namespace quillora::testing
