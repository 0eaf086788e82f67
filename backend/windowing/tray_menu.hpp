#pragma once

#include <string_view>

#include "backend/windowing/window_tasks.hpp"
#include "shell/shell.hpp"

// The tray icon "main" with its three-item menu. Installed once at start-up, it lives until exit.
// The handlers run on the shell's main thread and only spawn a task or ask for the exit.
namespace quillora::windowing {

inline constexpr std::string_view k_tray_id = "main";
inline constexpr std::string_view k_tray_tooltip = "Quillora Davadavo";
inline constexpr std::string_view k_toggle_status_item = "toggle_status";
inline constexpr std::string_view k_toggle_click_through_item = "toggle_click_through";
inline constexpr std::string_view k_quit_item = "quit";

// The icon, its menu (Toggle Overlay Status, Toggle Click-Through, a separator, Quit), the
// application's default window icon when it has one, and the two handlers over `actions`.
[[nodiscard]] shell::tray_definition make_tray_definition(const window_actions& actions);

// "toggle_status" and "toggle_click_through" spawn their tasks; "quit" asks the application to
// exit with code 0, which the exit-request handler may hold back; other ids are ignored.
void on_tray_menu_event(const window_actions& actions, std::string_view item_id);
// A double click with the left button spawns show_controls_task; every other icon event is
// ignored.
void on_tray_icon_event(const window_actions& actions, const shell::tray_icon_event& event);

// Main thread. The shell's error when the icon cannot be made.
[[nodiscard]] shell::shell_result<void> build_tray(const window_actions& actions);

}  // namespace quillora::windowing
