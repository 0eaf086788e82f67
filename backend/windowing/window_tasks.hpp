#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/page_protocol/page_payloads.hpp"
#include "shell/shell.hpp"

// The short tasks behind the tray menu and the global shortcuts: toggling click-through, toggling
// the controls bar, and showing it compact or expanded for the settings.
//
// Executor: each task is spawned on the run-time's io_context by a handler that runs on the
// shell's main thread and only spawns (spawn_window_task); the task runs on a strand of its own.
// Two actions in quick succession are two tasks that may interleave.
//
// Failures: every error of a task is dropped. The tray and the shortcuts report nothing to the
// pages; the user retries from the tray. What a task did before it failed stays done.
//
// Locking: the overlay flags are read or changed through overlay_flags_access, which holds their
// lock only for that one read or change, never across a window call or an event send.
namespace quillora::windowing {

// The application state's overlay flags and the click-through operation, as these tasks need
// them. Implemented over the application state; safe from any task. The shell's tray and shortcut
// handlers keep it, so it must not hold the shell strongly (that would be a cycle again).
class overlay_flags_access {
 public:
  virtual ~overlay_flags_access() = default;
  // Reads clickThrough under the lock.
  virtual boost::asio::awaitable<bool> click_through() = 0;
  // Flips statusUiVisible under the lock and returns both flags as they are afterwards.
  virtual boost::asio::awaitable<page_protocol::OverlayState> flip_status_ui_visible() = 0;
  // Sets statusUiVisible to true under the lock.
  virtual boost::asio::awaitable<void> show_status_ui() = 0;
  // The click-through operation shared with the set_click_through command: sets the overlay's
  // mouse pass-through, then stores the flag and sends "overlay://state". The tasks drop its
  // outcome, so it reports none here.
  virtual boost::asio::awaitable<void> apply_click_through(bool enabled) = 0;
};

// What a tray or shortcut action needs of the application: a clone of it is taken per action.
struct window_actions {
  std::shared_ptr<shell::desktop_shell> shell;
  std::shared_ptr<overlay_flags_access> overlay;
  // The run-time's io_context executor; the tasks run there.
  boost::asio::any_io_executor executor;
};

// What a handler that the shell keeps holds of the actions: the shell only weakly, since the shell
// owns the handler (a strong share would keep both alive for ever).
class held_window_actions {
 public:
  explicit held_window_actions(const window_actions& actions)
      : m_shell(actions.shell), m_overlay(actions.overlay), m_executor(actions.executor) {}

  // The actions while the shell lives; none once it is gone.
  [[nodiscard]] std::optional<window_actions> lock() const {
    auto shell = m_shell.lock();
    if (!shell)
      return std::nullopt;
    return window_actions{std::move(shell), m_overlay, m_executor};
  }

 private:
  std::weak_ptr<shell::desktop_shell> m_shell;
  std::shared_ptr<overlay_flags_access> m_overlay;
  boost::asio::any_io_executor m_executor;
};

// Reads clickThrough and applies the opposite (two toggles at the same moment may both apply the
// same value).
boost::asio::awaitable<void> toggle_click_through_task(window_actions actions);
// Flips statusUiVisible; hides the bar, or shows it compact and sends "controls://settings"
// false; then sends "overlay://state" to the overlay and to the controls window. A failed show
// sends neither event.
boost::asio::awaitable<void> toggle_status_task(window_actions actions);
// Sets statusUiVisible, shows the bar compact without focus and sends "controls://settings"
// false; no "overlay://state".
boost::asio::awaitable<void> show_controls_task(window_actions actions);
// As show_controls_task, but expanded and focused, and "controls://settings" true, which opens the
// controls page's settings.
boost::asio::awaitable<void> open_settings_task(window_actions actions);

using window_task = boost::asio::awaitable<void> (*)(window_actions);

// Starts `task` as a detached task of the run-time and returns at once. Main thread (or any).
void spawn_window_task(const window_actions& actions, window_task task);

}  // namespace quillora::windowing
