/*
 * Keeps the overlay's flags behind an asynchronous lock and changes the window's mouse
 * pass-through together with them. Readers and writers go through `overlay_state_cell::lock()`,
 * and the returned `hold` keeps the lock until the coroutine's local is destroyed.
 * `shell_overlay_flags` adapts this to the tray and shortcut tasks.
 */
#include "backend/windowing/overlay_state_cell.hpp"

#include <array>
#include <utility>

#include "backend/events/page_names.hpp"
#include "backend/page_protocol/page_events.hpp"

namespace quillora::windowing {

namespace {

constexpr std::array<error::error_row, 2> k_overlay_state_rows{k_overlay_window_missing,
                                                               k_click_through_failed};

}  // namespace

std::span<const error::error_row> overlay_state_error_rows() noexcept {
  return k_overlay_state_rows;
}

// The hold carries a pointer into this cell, so the cell must outlive the hold as well as the
// wait.
boost::asio::awaitable<overlay_state_cell::hold> overlay_state_cell::lock() {
  auto guard = co_await m_mutex.lock();
  co_return hold(std::move(guard), m_flags);
}

boost::asio::awaitable<page_protocol::OverlayState> overlay_state_cell::snapshot() {
  auto held = co_await lock();
  co_return held.flags();
}

boost::asio::awaitable<window_result<page_protocol::OverlayState>> apply_click_through(
    shell::desktop_shell& shell, overlay_state_cell& cell, bool enabled) {
  auto held = co_await cell.lock();
  if (!shell.has_window(events::k_overlay_label))
    co_return error::make_error(k_overlay_window_missing);
  // The row's own message is empty, so the shell's text is moved in to fill it.
  if (auto set = shell.set_ignore_cursor_events(events::k_overlay_label, enabled); !set)
    co_return error::make_error(k_click_through_failed, std::move(set).error().message);
  // Stored only after the shell accepted the call, so a refusal leaves the old value.
  held.flags().click_through = enabled;
  const page_protocol::OverlayState now = held.flags();
  page_protocol::emit_overlay_state(shell, now);
  co_return now;
}

shell_overlay_flags::shell_overlay_flags(std::weak_ptr<shell::desktop_shell> shell,
                                         std::shared_ptr<overlay_state_cell> cell)
    : m_shell(std::move(shell)), m_cell(std::move(cell)) {}

boost::asio::awaitable<bool> shell_overlay_flags::click_through() {
  const page_protocol::OverlayState now = co_await m_cell->snapshot();
  co_return now.click_through;
}

// The flip and the returned copy share one hold, so the caller gets the state this call stored,
// not one that a later caller changed.
boost::asio::awaitable<page_protocol::OverlayState> shell_overlay_flags::flip_status_ui_visible() {
  auto held = co_await m_cell->lock();
  held.flags().status_ui_visible = !held.flags().status_ui_visible;
  co_return held.flags();
}

boost::asio::awaitable<void> shell_overlay_flags::show_status_ui() {
  auto held = co_await m_cell->lock();
  held.flags().status_ui_visible = true;
}

boost::asio::awaitable<void> shell_overlay_flags::apply_click_through(bool enabled) {
  // This strong pointer lives in the coroutine frame, so the shell cannot go away while the
  // operation waits for the cell's lock. The call below names the namespace because the bare name
  // would find this member.
  const auto shell = m_shell.lock();
  if (!shell)
    co_return;
  // The tray and the shortcuts report nothing; the outcome is dropped.
  (void)co_await windowing::apply_click_through(*shell, *m_cell, enabled);
}

}  // namespace quillora::windowing
