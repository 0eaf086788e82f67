#pragma once

#include <string_view>

#include "backend/windowing/window_tasks.hpp"
#include "shell/shell.hpp"

// The two global shortcuts, which work while the overlay lets the mouse through. Registered once
// at start-up, they live until exit. The handlers run on the shell's main thread, act on the
// pressed state only, and only spawn a task.
namespace quillora::windowing {

// CommandOrControl is the Ctrl key where there is no Command key.
inline constexpr std::string_view k_click_through_shortcut = "CommandOrControl+Shift+T";
inline constexpr std::string_view k_settings_shortcut = "CommandOrControl+Shift+A";

// Pressed: spawns toggle_click_through_task.
void on_click_through_shortcut(const window_actions& actions, shell::shortcut_state state);
// Pressed: spawns open_settings_task.
void on_settings_shortcut(const window_actions& actions, shell::shortcut_state state);

// Main thread. Registers the click-through shortcut, then the settings shortcut; the first
// failure is returned and the second is then not registered.
[[nodiscard]] shell::shell_result<void> register_global_shortcuts(const window_actions& actions);

}  // namespace quillora::windowing
