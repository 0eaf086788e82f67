#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

// The behaviour every desktop shell must share as the back end relies on it (shell_contract.cpp),
// run against each shell: the headless shell and the GTK shell today, the Windows shell later.
//
// A case talks to the shell only through the desktop_shell interface. What only a desktop can do
// (a page sending a request or listening to an event, a key pressed, a tray item picked) goes
// through the back end's driver, which does it as that shell's user would: the GTK driver sends
// requests from its real pages, presses keys through the X server and picks tray items through a
// panel on the session bus.
//
// Threads: the test thread is the main thread. The cases that do not run the loop turn it with
// pump_until; the run cases call run() on it.
namespace quillora::testing {

// The windows every shell under the contract has, with the application's labels: "overlay" and
// "controls" shown at start, "audio" hidden.
inline constexpr std::string_view k_contract_windows[] = {"overlay", "controls", "audio"};
// A label that names no window.
inline constexpr std::string_view k_no_window = "nowhere";
// The one command that no window is granted; every other command is granted to every window.
inline constexpr std::string_view k_forbidden_command = "forbidden";
// The commands the cases send; a driver whose shell grants by list grants these.
inline constexpr std::string_view k_contract_commands[] = {"echo",   "fail",  "decline", "twice",
                                                           "silent", "later", "throw"};

class shell_driver {
 public:
  virtual ~shell_driver() = default;

  // The shell of the cases that never run its loop. Each call in one test returns the same shell;
  // a back end whose shell is one per process returns that one every time.
  virtual std::shared_ptr<shell::desktop_shell> shell() = 0;
  // A new shell whose loop the case runs and ends; it is destroyed on the test thread.
  virtual std::shared_ptr<shell::desktop_shell> fresh_shell() = 0;

  // Turns the main thread of shell() (runs what the shell queued for it) until `done` holds or
  // `limit` passed; returns done().
  virtual bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;

  // The page of window `label` invokes `command` of shell() with the arguments `args_json` (one
  // JSON object) and waits, turning the main thread, for its answer: the JSON the page received
  // on success or as the error value; none when no answer came within the limit.
  virtual std::optional<shell::page_reply> invoke(std::string_view label, std::string_view command,
                                                  std::string_view args_json) = 0;
  // The page of window `label` listens to `event` from now on.
  virtual bool listen(std::string_view label, std::string_view event) = 0;
  // The payloads of `event` (compact JSON text) that the page of `label` received so far.
  virtual std::vector<std::string> received(std::string_view label, std::string_view event) = 0;
  // Whether the window is shown now, as the desktop tells it.
  virtual std::optional<bool> visible(std::string_view label) = 0;

  // Presses and lets go `accelerator` ("CommandOrControl+Shift+K") as a user would; false when
  // the key could not be pressed (not when nothing was registered for it).
  virtual bool press(std::string_view accelerator) = 0;
  // Picks the item `item_id` of the tray `tray` (made with create_tray) as a user would; false
  // when the item could not be picked.
  virtual bool pick_tray_item(const shell::tray_definition& tray, std::string_view item_id) = 0;
};

struct shell_under_test {
  std::string name;
  std::function<std::unique_ptr<shell_driver>()> make;

  friend void PrintTo(const shell_under_test& s, std::ostream* os) { *os << s.name; }
};

class ShellContract : public ::testing::TestWithParam<shell_under_test> {
 protected:
  ShellContract();
  void SetUp() override;
  // Leaves the shell with a handler that takes no request, so that a shell that outlives the
  // test never calls into a finished one.
  void TearDown() override;

  std::unique_ptr<shell_driver> m_driver;
  std::shared_ptr<shell::desktop_shell> m_shell;
  const std::thread::id m_main_thread = std::this_thread::get_id();
};

// The cases that run the loop of a fresh shell until it ends.
class ShellRunContract : public ShellContract {};

}  // namespace quillora::testing
