// The GTK shell's loop and exit, and its view of a desktop with a window manager (openbox with
// a 40 px top and a 30 px bottom margin, started by the wrapper). The last test ends the shared
// shell's loop, so this binary holds only what may come before it.
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/linux/tests/shell_fixture.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

TEST(WindowManagerTest, TheWorkAreaLeavesOutTheWindowManagersMargins) {
  auto& shell = test_shell();
  for (const char* label : {"overlay", "controls", "audio"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(pump_until([&] {
      return shell.monitor_work_area(label) == WindowBounds{0, 40, 1280, 730};
    })) << "no such work area";
  }
  const auto primary = shell.primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_EQ(*primary, (WindowBounds{0, 0, 1280, 800}));
}

TEST(RunTest, AFailedSetupEndsTheLoopWithCodeOne) {
  struct setup_case {
    const char* name;
    setup_hook setup;
  };
  const std::vector<setup_case> cases{
      {"fails",
       [] {
         return shell_result<void>(shell_error{"no windows today"});
       }},
      {"throws",
       []() -> shell_result<void> {
         throw std::runtime_error("broken setup");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A shell of its own: the shared one must still run after this test.
    auto made = gtk_shell::create(test_description());
    ASSERT_TRUE(made) << made.error().message;
    auto& shell = **made;
    EXPECT_EQ(shell.run(c.setup), 1);
    const auto queued = shell.run_on_main_thread([] {});
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message, "the shell's event loop has ended");
  }
}

TEST(RunTest, ClosingTheLastVisibleWindowAsksToExit) {
  auto made = gtk_shell::create(test_description());
  ASSERT_TRUE(made) << made.error().message;
  auto& shell = **made;
  std::vector<int> asked;
  shell.set_exit_request_handler([&](int code) {
    asked.push_back(code);
    return exit_decision::proceed;
  });
  // "audio" is hidden from the start; closing "overlay" leaves "controls" showing.
  gtk_window_close(shell.native_window("overlay"));
  pump_pending();
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(shell.has_window("overlay")) << "a closed window keeps its label";
  gtk_window_close(shell.native_window("controls"));
  EXPECT_TRUE(pump_until([&] { return !asked.empty(); }));
  EXPECT_EQ(asked, std::vector<int>{0});
  // The exit proceeded before the loop ran: run() returns at once.
  EXPECT_EQ(shell.run({}), 0);
}

TEST(RunTest, TheExitHandlerHoldsBackAnExitUntilItProceeds) {
  auto shell = shared_test_shell();
  std::vector<int> asked;
  std::vector<std::string> order;
  shell->set_exit_request_handler([&](int code) {
    asked.push_back(code);
    if (asked.size() == 1) {
      // Held back, as the back end does while it stops a session; then the session ends.
      std::raise(SIGTERM);
      return exit_decision::prevent;
    }
    if (asked.size() == 2) {
      shell->request_exit(7);
      return exit_decision::prevent;
    }
    return exit_decision::proceed;
  });
  const int code = shell->run([&]() -> shell_result<void> {
    // Work queued before the loop runs, one piece throwing: the loop goes on after it.
    EXPECT_TRUE(shell->run_on_main_thread([&] { order.push_back("first"); }));
    EXPECT_TRUE(shell->run_on_main_thread([] { throw std::runtime_error("queued work threw"); }));
    EXPECT_TRUE(shell->run_on_main_thread([&] { order.push_back("after the throw"); }));
    shell->request_exit(3);
    return {};
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(asked, (std::vector<int>{3, 0, 7}));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "after the throw"}));
  // The loop has ended: nothing more is taken.
  EXPECT_FALSE(shell->run_on_main_thread([] {}));
  EXPECT_FALSE(shell->show("controls"));
  EXPECT_FALSE(shell->emit_to("controls", "test://late", "1"));
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
