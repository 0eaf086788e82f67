#include "shell/platform/linux/tray_indicator.hpp"

#include <utility>

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "backend/error/diagnostic_log.hpp"
#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/guarded_call.hpp"
#include "shell/platform/linux/icon_pixbuf.hpp"

namespace quillora::shell::gtk {

namespace {

// Writes the icon as "<folder>/<name>.png"; false when it cannot.
bool write_icon(const rgba_image& icon, const std::string& folder, const std::string& name) {
  GdkPixbuf* pixbuf = icon_pixbuf(icon);
  if (pixbuf == nullptr)
    return false;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    g_object_unref(pixbuf);
    return false;
  }
  const auto path = folder + "/" + name + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
  if (error != nullptr)
    g_error_free(error);
  g_object_unref(pixbuf);
  return saved;
}

// The panel's side of the tray, and how long an indicator may take to register with it (its
// own start is a few round trips on the session bus) before it is made again.
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr std::chrono::milliseconds k_registration_grace{3000};
constexpr int k_most_remakes = 3;

}  // namespace

tray_indicator::tray_indicator(tray_definition definition) : m_definition(std::move(definition)) {}

shell_result<std::unique_ptr<tray_indicator>> tray_indicator::create(
    tray_definition definition, const rgba_image& icon, const std::string& icon_folder) {
  if (definition.id.empty())
    return shell_error{"a tray icon needs an id"};
  // The indicator registers over the process's shared session-bus connection, which it asks for
  // without waiting. Settling that connection here and holding it for the icon's life leaves the
  // indicator one that is already up and cannot go away under it. Without a bus the indicator
  // does what it can (an icon in an older tray, or none); the reason goes to the log.
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus == nullptr) {
    std::string message = "the tray has no session bus: ";
    message += bus_error != nullptr ? bus_error->message : "unknown error";
    g_clear_error(&bus_error);
    error::write_program_log("shell", message);
  }
  std::unique_ptr<tray_indicator> self(new tray_indicator(std::move(definition)));
  self->m_bus = bus;
  auto& def = self->m_definition;

  self->m_menu = GTK_MENU(gtk_menu_new());
  g_object_ref_sink(self->m_menu);
  GtkWidget* show_controls =
      gtk_menu_item_new_with_label(std::string(k_show_controls_text).c_str());
  g_signal_connect(show_controls, "activate", G_CALLBACK(&tray_indicator::on_show_controls),
                   self.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(self->m_menu), show_controls);
  for (const auto& entry : def.menu) {
    auto record = std::make_unique<item>();
    record->id = entry.id;
    record->owner = self.get();
    if (entry.separator) {
      record->widget = gtk_separator_menu_item_new();
    } else if (entry.checked) {
      record->widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(record->widget), *entry.checked);
    } else {
      record->widget = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    gtk_widget_set_sensitive(record->widget, entry.enabled);
    if (!entry.separator)
      record->activate_handler = g_signal_connect(
          record->widget, "activate", G_CALLBACK(&tray_indicator::on_activate), record.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(self->m_menu), record->widget);
    self->m_items.push_back(std::move(record));
  }
  gtk_widget_show_all(GTK_WIDGET(self->m_menu));

  self->m_icon_name = "application-x-executable";
  const std::string file_name = "tray-" + def.id;
  if (def.default_window_icon && write_icon(icon, icon_folder, file_name)) {
    self->m_icon_name = file_name;
    self->m_icon_folder = icon_folder;
  }
  if (auto made = self->make_indicator(); !made)
    return made.error();
  if (bus != nullptr)
    self->m_watcher_watch = g_bus_watch_name_on_connection(
        bus, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &tray_indicator::on_watcher_appeared,
        &tray_indicator::on_watcher_vanished, self.get(), nullptr);
  return self;
}

shell_result<void> tray_indicator::make_indicator() {
  // The one before goes first: it holds the object path on the bus that the new one takes, and
  // its own pending calls may still hold it, so it is disposed of whatever holds it.
  if (m_indicator != nullptr) {
    g_object_run_dispose(G_OBJECT(m_indicator));
    g_object_unref(static_cast<AppIndicator*>(m_indicator));
    m_indicator = nullptr;
  }
  AppIndicator* indicator = app_indicator_new(m_definition.id.c_str(), m_icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr)
    return shell_error{"the tray icon could not be made"};
  if (!m_icon_folder.empty())
    app_indicator_set_icon_theme_path(indicator, m_icon_folder.c_str());
  if (!m_definition.tooltip.empty())
    app_indicator_set_title(indicator, m_definition.tooltip.c_str());
  app_indicator_set_menu(indicator, m_menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  m_indicator = indicator;
  return {};
}

void tray_indicator::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                         gpointer data) {
  auto& self = *static_cast<tray_indicator*>(data);
  self.stop_registration_check();
  self.m_registration_check = g_timeout_add(static_cast<guint>(k_registration_grace.count()),
                                            &tray_indicator::on_registration_check, data);
}

void tray_indicator::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<tray_indicator*>(data)->stop_registration_check();
}

gboolean tray_indicator::on_registration_check(gpointer data) {
  auto& self = *static_cast<tray_indicator*>(data);
  self.m_registration_check = 0;
  if (self.m_indicator == nullptr)
    return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(self.m_indicator, "connected", &connected, nullptr);
  if (connected != FALSE || self.m_remakes >= k_most_remakes)
    return G_SOURCE_REMOVE;
  ++self.m_remakes;
  error::write_program_log("shell", "the tray icon did not register with the panel; made again");
  if (self.make_indicator())
    self.m_registration_check = g_timeout_add(static_cast<guint>(k_registration_grace.count()),
                                              &tray_indicator::on_registration_check, data);
  return G_SOURCE_REMOVE;
}

void tray_indicator::stop_registration_check() {
  if (m_registration_check != 0) {
    g_source_remove(m_registration_check);
    m_registration_check = 0;
  }
}

tray_indicator::~tray_indicator() {
  if (m_watcher_watch != 0)
    g_bus_unwatch_name(m_watcher_watch);
  stop_registration_check();
  if (m_indicator != nullptr)
    g_object_unref(static_cast<AppIndicator*>(m_indicator));
  if (m_menu != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(m_menu));
    g_object_unref(m_menu);
  }
  if (m_bus != nullptr)
    g_object_unref(m_bus);
}

bool tray_indicator::flush_bus(std::chrono::milliseconds limit) {
  if (m_bus == nullptr)
    return true;
  // The flush completes on a context of its own, so that nothing else of the program's runs
  // while it waits. A wait given up leaves its record to the completion, which frees it.
  struct flush_wait {
    bool done = false;
    bool abandoned = false;
  };
  auto* wait = new flush_wait;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_dbus_connection_flush(
      m_bus, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<flush_wait*>(data);
        (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (state->abandoned)
          delete state;
        else
          state->done = true;
      },
      wait);
  bool timed_out = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, context);
  while (!wait->done && !timed_out)
    g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  const bool done = wait->done;
  if (done)
    delete wait;
  else
    wait->abandoned = true;
  return done;
}

tray_indicator::item* tray_indicator::find(std::string_view item_id) {
  for (auto& entry : m_items) {
    if (!item_id.empty() && entry->id == item_id)
      return entry.get();
  }
  return nullptr;
}

shell_result<void> tray_indicator::set_enabled(std::string_view item_id, bool enabled) {
  auto* entry = find(item_id);
  if (entry == nullptr)
    return shell_error{concat({"the tray menu has no item ", item_id})};
  gtk_widget_set_sensitive(entry->widget, enabled);
  return {};
}

shell_result<void> tray_indicator::set_checked(std::string_view item_id, bool checked) {
  auto* entry = find(item_id);
  if (entry == nullptr)
    return shell_error{concat({"the tray menu has no item ", item_id})};
  if (!GTK_IS_CHECK_MENU_ITEM(entry->widget))
    return shell_error{concat({"the tray menu item ", item_id, " is no check item"})};
  // Setting the state activates the item in GTK; that is no user's choice, so no handler runs.
  g_signal_handler_block(entry->widget, entry->activate_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget), checked);
  g_signal_handler_unblock(entry->widget, entry->activate_handler);
  return {};
}

void tray_indicator::on_activate(GtkMenuItem*, gpointer data) {
  auto& entry = *static_cast<item*>(data);
  auto& handler = entry.owner->m_definition.on_menu_item;
  if (handler) {
    const std::string id = entry.id;
    run_guarded("a tray handler", [&] { handler(id); });
  }
}

void tray_indicator::on_show_controls(GtkMenuItem*, gpointer data) {
  auto& self = *static_cast<tray_indicator*>(data);
  if (self.m_definition.on_icon_event)
    run_guarded("a tray handler", [&] {
      self.m_definition.on_icon_event(
          tray_icon_event{tray_click::double_click, mouse_button::left});
    });
}

}  // namespace quillora::shell::gtk
