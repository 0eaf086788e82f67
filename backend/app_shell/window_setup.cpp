/*
 * Runs the window, overlay, shortcut and tray steps in a fixed order and returns the first
 * failure. Later steps are then skipped, and the earlier ones are not undone here.
 */
#include "backend/app_shell/window_setup.hpp"

#include "backend/app_shell/shortcuts.hpp"
#include "backend/app_shell/tray_menu.hpp"
#include "backend/app_shell/window_placement.hpp"

namespace quillora::app_shell {

shell::shell_result<void> setup_windows_tray_and_shortcuts(const window_actions& actions) {
  auto& shell = *actions.shell;
  // Placement has its own error type, so only its message is carried over.
  if (auto placed = place_windows_at_start(shell); !placed)
    return shell::shell_error{placed.error().message};
  if (auto ignored = shell.set_ignore_cursor_events(k_overlay_label, true); !ignored)
    return ignored;
  if (auto registered = register_global_shortcuts(actions); !registered)
    return registered;
  return build_tray(actions);
}

}  // namespace quillora::app_shell
