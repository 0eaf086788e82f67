#pragma once

#include "backend/windowing/window_tasks.hpp"
#include "shell/shell.hpp"

namespace quillora::windowing {

// The window, shortcut and tray steps of start-up, in order, once the windows "overlay" and
// "controls" are known to exist: place both windows (place_windows_at_start), make the overlay let
// the mouse through (click-through starts on), register the two shortcuts, build the tray. Stops
// at the first failure, whose text becomes the failed setup's text: a placement error's message,
// or the shell's own error. Main thread.
[[nodiscard]] shell::shell_result<void> setup_windows_tray_and_shortcuts(
    const window_actions& actions);

}  // namespace quillora::windowing
