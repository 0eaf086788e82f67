/*
 * Runs the start-up steps in a fixed order: placement, click-through overlay, shortcuts, tray. The
 * first failure is returned and later steps are skipped, so the tray exists only if all before it
 * succeeded.
 */
#include "backend/windowing/window_setup.hpp"

#include "backend/windowing/shortcuts.hpp"
#include "backend/windowing/tray_menu.hpp"
#include "backend/windowing/window_placement.hpp"

namespace quillora::windowing {

shell::shell_result<void> setup_windows_tray_and_shortcuts(const window_actions& actions) {
  auto& shell = *actions.shell;
  // Only the message survives the change of error type; the code and the suggested action are
  // dropped.
  if (auto placed = place_windows_at_start(shell); !placed)
    return shell::shell_error{placed.error().message};
  if (auto ignored = shell.set_ignore_cursor_events(events::k_overlay_label, true); !ignored)
    return ignored;
  if (auto registered = register_global_shortcuts(actions); !registered)
    return registered;
  return build_tray(actions);
}

}  // namespace quillora::windowing
