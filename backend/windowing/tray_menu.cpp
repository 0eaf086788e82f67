/*
 * Describes the tray icon as data and routes its events: menu ids and icon clicks arrive through
 * two handlers, which either spawn a window task or ask for the exit. The same id constants build
 * the menu and select the action, so an item added to one place needs a branch in the other.
 */
#include "backend/windowing/tray_menu.hpp"

#include <string>

namespace quillora::windowing {

shell::tray_definition make_tray_definition(const window_actions& actions) {
  shell::tray_definition tray;
  tray.id = std::string(k_tray_id);
  tray.tooltip = std::string(k_tray_tooltip);
  tray.menu = {
      shell::menu_item(std::string(k_toggle_status_item), "Toggle Overlay Status"),
      shell::menu_item(std::string(k_toggle_click_through_item), "Toggle Click-Through"),
      shell::menu_separator(),
      shell::menu_item(std::string(k_quit_item), "Quit"),
  };
  tray.default_window_icon = true;
  // The handlers outlive this call, so they capture this holder by value instead of the `actions`
  // reference. When lock gives nothing, the event is dropped.
  const held_window_actions held(actions);
  tray.on_menu_item = [held](std::string_view item_id) {
    if (auto current = held.lock())
      on_tray_menu_event(*current, item_id);
  };
  tray.on_icon_event = [held](const shell::tray_icon_event& event) {
    if (auto current = held.lock())
      on_tray_icon_event(*current, event);
  };
  return tray;
}

void on_tray_menu_event(const window_actions& actions, std::string_view item_id) {
  if (item_id == k_toggle_status_item)
    spawn_window_task(actions, &toggle_status_task);
  else if (item_id == k_toggle_click_through_item)
    spawn_window_task(actions, &toggle_click_through_task);
  else if (item_id == k_quit_item)
    actions.shell->request_exit(0);
}

void on_tray_icon_event(const window_actions& actions, const shell::tray_icon_event& event) {
  // Both conditions must hold: a single left click or a double right click does nothing.
  if (event.kind == shell::tray_click::double_click && event.button == shell::mouse_button::left)
    spawn_window_task(actions, &show_controls_task);
}

shell::shell_result<void> build_tray(const window_actions& actions) {
  return actions.shell->create_tray(make_tray_definition(actions));
}

}  // namespace quillora::windowing
