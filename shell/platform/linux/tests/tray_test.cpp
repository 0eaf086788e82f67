// The tray of the GTK shell as a panel sees it: a StatusNotifierItem registered with the
// session's watcher, its menu read and clicked over dbusmenu. The watcher here is a small fake
// on a bus connection of its own, as a panel would be.
#include <cstdlib>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

constexpr const char* k_watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

class fake_watcher {
 public:
  fake_watcher() {
    GError* error = nullptr;
    m_bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_bus == nullptr)
      throw std::runtime_error(error->message);
    m_info = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable{
        &fake_watcher::on_call, &fake_watcher::on_get, nullptr, {}};
    m_object = g_dbus_connection_register_object(
        m_bus, "/StatusNotifierWatcher", m_info->interfaces[0], &vtable, this, nullptr, nullptr);
    m_name = g_bus_own_name_on_connection(
        m_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<fake_watcher*>(self)->m_owned = true;
        },
        nullptr, this, nullptr);
  }
  ~fake_watcher() {
    g_bus_unown_name(m_name);
    g_dbus_connection_unregister_object(m_bus, m_object);
    g_dbus_node_info_unref(m_info);
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
  }
  fake_watcher(const fake_watcher&) = delete;
  fake_watcher& operator=(const fake_watcher&) = delete;

  [[nodiscard]] bool owned() const { return m_owned; }
  // The registered item: its bus name and object path.
  [[nodiscard]] const std::string& item_bus_name() const { return m_item_name; }
  [[nodiscard]] const std::string& item_path() const { return m_item_path; }

  // Calls a method of the item's process and waits for the reply; none when it failed.
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters) {
    struct outcome {
      bool done = false;
      GVariant* reply = nullptr;
    } state;
    g_dbus_connection_call(
        m_bus, m_item_name.c_str(), path.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& out = *static_cast<outcome*>(data);
          out.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          out.done = true;
        },
        &state);
    pump_until([&] { return state.done; });
    return state.reply;
  }

  GVariant* item_property(const char* name) {
    GVariant* reply = call(m_item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr)
      return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }

 private:
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto& self = *static_cast<fake_watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // The item names its object path, or a bus name with the default path.
      self.m_item_name = sender;
      self.m_item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                          const char* property, GError**, gpointer data) {
    auto& self = *static_cast<fake_watcher*>(data);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered")
      return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion")
      return g_variant_new_int32(0);
    const char* items[] = {self.m_item_name.c_str(), nullptr};
    return g_variant_new_strv(items, self.m_item_name.empty() ? 0 : 1);
  }

  GDBusConnection* m_bus = nullptr;
  GDBusNodeInfo* m_info = nullptr;
  guint m_object = 0;
  guint m_name = 0;
  bool m_owned = false;
  std::string m_item_name;
  std::string m_item_path;
};

struct menu_entry {
  std::int32_t id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
  std::int32_t toggle_state = -1;  // -1 when it is no check item

  [[nodiscard]] std::string text() const {
    std::string out = type == "separator" ? "---" : label;
    if (!enabled)
      out += " (disabled)";
    if (toggle_state >= 0)
      out += toggle_state == 1 ? " [x]" : " [ ]";
    return out;
  }
};

// The top level of the item's menu, as dbusmenu lays it out.
std::vector<menu_entry> read_menu(fake_watcher& watcher, const std::string& menu_path) {
  std::vector<menu_entry> out;
  GVariant* reply = watcher.call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr)
    return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    menu_entry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text))
      entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text))
      entry.type = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled))
      entry.enabled = enabled != FALSE;
    g_variant_lookup(properties, "toggle-state", "i", &entry.toggle_state);
    out.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// The watcher stays for the rest of the process. When it leaves, AppIndicator falls back to an
// XEmbed icon, and that path of the library reads past the end of GTK's icon search path array
// (a crash under AddressSanitizer, harmless with the system allocator): not the shell's code.
fake_watcher& session_watcher() {
  static fake_watcher watcher;
  return watcher;
}

TEST(TrayTest, TheMenuIsPublishedAndItsItemsReachTheHandlers) {
  auto& watcher = session_watcher();
  ASSERT_TRUE(pump_until([&] { return watcher.owned(); }));

  std::vector<std::string> seen;
  tray_definition tray;
  tray.id = "main";
  tray.tooltip = "Quillora Shell Test";
  tray.menu = {menu_item("toggle_status", "Toggle Overlay Status"),
               menu_item("toggle_click_through", "Toggle Click-Through"), menu_separator(),
               menu_item("quit", "Quit")};
  tray.menu[1].checked = true;
  tray.on_menu_item = [&](std::string_view id) {
    seen.push_back(concat({"item ", id}));
  };
  tray.on_icon_event = [&](const tray_icon_event& event) {
    seen.push_back(event == tray_icon_event{tray_click::double_click, mouse_button::left}
                       ? "icon left double click"
                       : "icon other");
  };
  auto& shell = test_shell();
  ASSERT_TRUE(shell.create_tray(tray));
  EXPECT_FALSE(shell.create_tray(tray)) << "one icon per id";
  ASSERT_TRUE(pump_until([&] { return !watcher.item_path().empty(); }));

  GVariant* title = watcher.item_property("Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Quillora Shell Test");
  g_variant_unref(title);
  // The window icon, written where the item's theme path points.
  GVariant* icon = watcher.item_property("IconName");
  GVariant* theme = watcher.item_property("IconThemePath");
  ASSERT_NE(icon, nullptr);
  ASSERT_NE(theme, nullptr);
  const std::string icon_file = std::string(g_variant_get_string(theme, nullptr)) + "/" +
                                g_variant_get_string(icon, nullptr) + ".png";
  EXPECT_TRUE(g_file_test(icon_file.c_str(), G_FILE_TEST_IS_REGULAR)) << icon_file;
  g_variant_unref(icon);
  g_variant_unref(theme);

  GVariant* menu = watcher.item_property("Menu");
  ASSERT_NE(menu, nullptr);
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& entry : read_menu(watcher, menu_path))
      out.push_back(entry.text());
    return out;
  };
  // dbusmenu builds its layout from the GTK menu when the loop is idle.
  const std::vector<std::string> published{"Show Controls", "Toggle Overlay Status",
                                           "Toggle Click-Through [x]", "---", "Quit"};
  std::vector<std::string> shown;
  EXPECT_TRUE(pump_until([&] {
    shown = texts();
    return shown == published;
  })) << ::testing::PrintToString(shown);

  // Changed from the back end: no handler runs for it.
  ASSERT_TRUE(shell.set_tray_item_enabled("main", "quit", false));
  ASSERT_TRUE(shell.set_tray_item_checked("main", "toggle_click_through", false));
  EXPECT_FALSE(shell.set_tray_item_checked("main", "quit", true)) << "no check item";
  EXPECT_FALSE(shell.set_tray_item_enabled("main", "nothing", true));
  EXPECT_FALSE(shell.set_tray_item_enabled("other", "quit", true));
  EXPECT_TRUE(pump_until([&] {
    return texts() == std::vector<std::string>{"Show Controls", "Toggle Overlay Status",
                                               "Toggle Click-Through [ ]", "---",
                                               "Quit (disabled)"};
  }));
  ASSERT_TRUE(shell.set_tray_item_enabled("main", "quit", true));

  // Clicked by the user, through the panel.
  const auto entries = read_menu(watcher, menu_path);
  ASSERT_EQ(entries.size(), 5u);
  for (const std::size_t index : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
    GVariant* reply = watcher.call(menu_path, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", entries[index].id, "clicked",
                                                 g_variant_new_int32(0), static_cast<guint32>(0)));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }
  EXPECT_TRUE(pump_until([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"icon left double click", "item toggle_click_through",
                                            "item quit"}));
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
