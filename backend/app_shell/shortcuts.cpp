/*
 * Registers two global shortcuts with the shell; each press spawns a window task from the
 * handler's own copy of the actions.
 */
#include "backend/app_shell/shortcuts.hpp"

namespace quillora::app_shell {

void on_click_through_shortcut(const window_actions& actions, shell::shortcut_state state) {
  // Other states are ignored: a second toggle for one stroke would undo the first.
  if (state == shell::shortcut_state::pressed)
    spawn_window_task(actions, &toggle_click_through_task);
}

void on_settings_shortcut(const window_actions& actions, shell::shortcut_state state) {
  if (state == shell::shortcut_state::pressed)
    spawn_window_task(actions, &open_settings_task);
}

shell::shell_result<void> register_global_shortcuts(const window_actions& actions) {
  auto& shell = *actions.shell;
  auto click_through = shell.register_shortcut(
      k_click_through_shortcut, [actions](std::string_view, shell::shortcut_state state) {
        on_click_through_shortcut(actions, state);
      });
  // A failure here is returned at once, and the settings shortcut is then not tried.
  if (!click_through)
    return click_through;
  return shell.register_shortcut(k_settings_shortcut,
                                 [actions](std::string_view, shell::shortcut_state state) {
                                   on_settings_shortcut(actions, state);
                                 });
}

}  // namespace quillora::app_shell
