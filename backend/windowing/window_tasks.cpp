#include "backend/windowing/window_tasks.hpp"

#include <utility>

#include "backend/page_protocol/page_events.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/windowing/window_placement.hpp"

namespace quillora::windowing {

namespace {

boost::asio::awaitable<void> show_bar(window_actions actions, bool expanded) {
  co_await actions.overlay->show_status_ui();
  if (show_controls_window(*actions.shell, expanded))
    (void)page_protocol::emit_controls_settings(*actions.shell,
                                                expanded);  // a failed send is dropped
}

}  // namespace

boost::asio::awaitable<void> toggle_click_through_task(window_actions actions) {
  const bool current = co_await actions.overlay->click_through();
  co_await actions.overlay->apply_click_through(!current);
}

boost::asio::awaitable<void> toggle_status_task(window_actions actions) {
  const page_protocol::OverlayState flags = co_await actions.overlay->flip_status_ui_visible();
  auto& shell = *actions.shell;
  if (!flags.status_ui_visible) {
    // A missing window or a refused hide is no reason to keep the pages from the new state.
    if (shell.has_window(events::k_controls_label))
      (void)shell.hide(events::k_controls_label);
  } else {
    if (!show_controls_window(shell, false))
      co_return;
    (void)page_protocol::emit_controls_settings(shell, false);
  }
  page_protocol::emit_overlay_state(shell, flags);
}

// The call is named before it is awaited: g++ 12 destroys an aggregate argument built in the same
// full-expression as a co_await twice.
boost::asio::awaitable<void> show_controls_task(window_actions actions) {
  auto shown = show_bar(std::move(actions), false);
  co_await std::move(shown);
}

boost::asio::awaitable<void> open_settings_task(window_actions actions) {
  auto shown = show_bar(std::move(actions), true);
  co_await std::move(shown);
}

void spawn_window_task(const window_actions& actions, window_task task) {
  // The handle is dropped: the task is detached, and an exception in it ends only the task.
  (void)runtime::spawn(actions.executor, task(actions));
}

}  // namespace quillora::windowing
