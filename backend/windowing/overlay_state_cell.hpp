#pragma once

#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "backend/error/error_row.hpp"
#include "backend/page_protocol/page_payloads.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/windowing/window_placement.hpp"
#include "backend/windowing/window_tasks.hpp"
#include "shell/shell.hpp"

// The overlay's two flags as the application state holds them, behind an asynchronous lock, and
// the click-through operation that the set_click_through command, the tray and the first shortcut
// share.
//
// Locking: a hold of the cell's lock is the only way to read or change the flags. An operation
// that changes a window and then a flag keeps one hold across both (and across the event it sends,
// which never waits for the page), so overlapping operations run one after the other: the window
// and the stored flag always agree, and the last "overlay://state" the pages receive is the stored
// state. The window calls made under the lock never wait (the shell hands them to its loop).
//
// Threads: any task of the run-time. Lifetime: shared by the application state and the tray and
// shortcut handlers; it must outlive every pending lock().
namespace quillora::windowing {

// Raised by apply_click_through; source "overlay", recoverable. The second takes the shell's text.
inline constexpr error::error_row k_overlay_window_missing{"overlay_window_missing", "overlay",
                                                           "Overlay window is unavailable", true,
                                                           "Restart the application"};
inline constexpr error::error_row k_click_through_failed{"click_through_failed", "overlay", "",
                                                         true, "Use the tray menu to retry"};

[[nodiscard]] std::span<const error::error_row> overlay_state_error_rows() noexcept;

class overlay_state_cell {
 public:
  // The lock held, with the flags it guards. Move-only; releases the lock when destroyed.
  class hold {
   public:
    [[nodiscard]] page_protocol::OverlayState& flags() noexcept { return *m_flags; }

   private:
    friend class overlay_state_cell;
    hold(runtime::async_mutex::guard guard, page_protocol::OverlayState& flags) noexcept
        : m_guard(std::move(guard)), m_flags(&flags) {}

    runtime::async_mutex::guard m_guard;
    page_protocol::OverlayState* m_flags;
  };

  // Both flags true: click-through on and the bar visible, as start-up sets the windows.
  overlay_state_cell() = default;
  overlay_state_cell(const overlay_state_cell&) = delete;
  overlay_state_cell& operator=(const overlay_state_cell&) = delete;

  // Waits for the lock, behind every earlier caller.
  boost::asio::awaitable<hold> lock();
  // A copy of both flags, read under the lock.
  boost::asio::awaitable<page_protocol::OverlayState> snapshot();

 private:
  runtime::async_mutex m_mutex;
  page_protocol::OverlayState m_flags;  // guarded by m_mutex
};

// Sets the overlay's mouse pass-through to `enabled` ("overlay_window_missing" when there is no
// overlay, "click_through_failed" with the shell's text when it refuses), then stores clickThrough
// and sends "overlay://state" to the overlay and to the controls window (a failed send is dropped).
// The window call, the store and the send run under one hold of the lock; a failure changes
// nothing and sends nothing. Returns both flags as stored.
boost::asio::awaitable<window_result<page_protocol::OverlayState>> apply_click_through(
    shell::desktop_shell& shell, overlay_state_cell& cell, bool enabled);

// The flags and the click-through operation for the tray and shortcut tasks, over the cell and
// the shell. The shell is held weakly (the shell keeps the handlers that keep this); once it is
// gone, apply_click_through does nothing.
class shell_overlay_flags final : public overlay_flags_access {
 public:
  shell_overlay_flags(std::weak_ptr<shell::desktop_shell> shell,
                      std::shared_ptr<overlay_state_cell> cell);

  boost::asio::awaitable<bool> click_through() override;
  boost::asio::awaitable<page_protocol::OverlayState> flip_status_ui_visible() override;
  boost::asio::awaitable<void> show_status_ui() override;
  boost::asio::awaitable<void> apply_click_through(bool enabled) override;

 private:
  std::weak_ptr<shell::desktop_shell> m_shell;
  std::shared_ptr<overlay_state_cell> m_cell;
};

}  // namespace quillora::windowing
