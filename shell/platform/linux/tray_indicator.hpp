#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "shell/application.hpp"
#include "shell/shell.hpp"

// One tray icon as an AppIndicator (StatusNotifierItem over D-Bus, menu over dbusmenu). Main
// thread only. AppIndicator reports no clicks on the icon and shows no tooltip, so the menu
// starts with a "Show Controls" item that stands for the double click which, on a desktop with
// clicks, brings the controls up; the tooltip becomes the indicator's title. Without a
// StatusNotifierWatcher on the session bus the indicator exists but shows nowhere, which is no
// failure (a panel may appear later).
namespace quillora::shell::gtk {

inline constexpr std::string_view k_show_controls_text = "Show Controls";

class tray_indicator {
 public:
  // `icon_folder` receives the icon as a PNG when the definition asks for the window icon and
  // the description has one; otherwise a theme icon is named.
  static shell_result<std::unique_ptr<tray_indicator>> create(tray_definition definition,
                                                              const rgba_image& icon,
                                                              const std::string& icon_folder);
  ~tray_indicator();
  tray_indicator(const tray_indicator&) = delete;
  tray_indicator& operator=(const tray_indicator&) = delete;

  [[nodiscard]] const std::string& id() const { return m_definition.id; }
  shell_result<void> set_enabled(std::string_view item_id, bool enabled);
  shell_result<void> set_checked(std::string_view item_id, bool checked);
  // Sends what is still queued on the icon's bus connection (the menu's answer to the click
  // that ended the program, say), waiting at most `limit`; true once it is all written.
  bool flush_bus(std::chrono::milliseconds limit);

 private:
  struct item {
    std::string id;
    GtkWidget* widget = nullptr;
    gulong activate_handler = 0;
    tray_indicator* owner = nullptr;
  };

  explicit tray_indicator(tray_definition definition);
  item* find(std::string_view item_id);
  // Makes the AppIndicator itself (into m_indicator) from the definition and the menu.
  shell_result<void> make_indicator();
  // The indicator's own start watches for the watcher's name before it has its bus connection,
  // and when the name shows first it asks for the watcher with no connection: it then never
  // registers. Once the watcher is there, an indicator still not connected after a grace is
  // made again, a few times at most.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection* bus, const gchar* name, gpointer self);
  static gboolean on_registration_check(gpointer self);
  void stop_registration_check();
  static void on_activate(GtkMenuItem* widget, gpointer entry);
  static void on_show_controls(GtkMenuItem* widget, gpointer self);

  tray_definition m_definition;
  GtkMenu* m_menu = nullptr;
  void* m_indicator = nullptr;       // AppIndicator*, kept out of this header
  GDBusConnection* m_bus = nullptr;  // the shared session-bus connection, held for the icon
  std::string m_icon_name;
  std::string m_icon_folder;       // set when the icon is our own PNG
  guint m_watcher_watch = 0;       // the watch on the watcher's name, or 0
  guint m_registration_check = 0;  // the pending check's source, or 0
  int m_remakes = 0;               // the indicators made again so far
  std::vector<std::unique_ptr<item>> m_items;
};

}  // namespace quillora::shell::gtk
