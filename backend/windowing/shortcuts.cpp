/*
 * Ties the two global accelerators to their window tasks. The shell calls a registered handler,
 * which regains the window actions and passes the key state to the matching `on_..._shortcut`
 * function; that one spawns the task.
 */
#include "backend/windowing/shortcuts.hpp"

namespace quillora::windowing {

void on_click_through_shortcut(const window_actions& actions, shell::shortcut_state state) {
  if (state == shell::shortcut_state::pressed)
    spawn_window_task(actions, &toggle_click_through_task);
}

void on_settings_shortcut(const window_actions& actions, shell::shortcut_state state) {
  if (state == shell::shortcut_state::pressed)
    spawn_window_task(actions, &open_settings_task);
}

shell::shell_result<void> register_global_shortcuts(const window_actions& actions) {
  auto& shell = *actions.shell;
  // The handlers capture this and not `actions`: the shell keeps them, so a strong pointer to it
  // inside would keep it alive for ever. Once `lock()` gives nothing, a handler does nothing.
  const held_window_actions held(actions);
  auto click_through = shell.register_shortcut(
      k_click_through_shortcut, [held](std::string_view, shell::shortcut_state state) {
        if (auto current = held.lock())
          on_click_through_shortcut(*current, state);
      });
  if (!click_through)
    return click_through;
  return shell.register_shortcut(k_settings_shortcut,
                                 [held](std::string_view, shell::shortcut_state state) {
                                   if (auto current = held.lock())
                                     on_settings_shortcut(*current, state);
                                 });
}

}  // namespace quillora::windowing
