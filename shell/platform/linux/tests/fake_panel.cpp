/*
 * Plays the desktop panel that status notifier items register with, so a test can look at an item
 * and its menu over the session bus. A private thread owns the bus connection, the watcher object
 * and its name, and runs the main loop that dispatches their callbacks. Registrations gather in a
 * list under the panel's mutex, where waiting test threads are woken. Queries go the other way:
 * each is handed to the panel's thread, and its reply comes back through a shared, separately
 * locked record. Wait for ownership first, then for an item, then query its menu path, entries and
 * clicks.
 */
#include "shell/platform/linux/tests/fake_panel.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

namespace quillora::shell::gtk::testing_support {
namespace {

// GDBus checks incoming calls against this description, so a method or property left out here is
// refused before on_call or on_get sees it.
constexpr const char* k_panel_watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

constexpr int k_call_timeout_ms = 10000;

// One call in flight: made and answered on the panel's thread, awaited on the caller's. Shared,
// so a caller that gave up leaves the reply to the last owner.
struct pending_call {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  GVariant* reply = nullptr;  // guarded by mutex

  // Frees a reply that arrived after its caller stopped waiting; call() takes the pointer out when
  // it collects one, so nothing is released twice.
  ~pending_call() {
    if (reply != nullptr)
      g_variant_unref(reply);
  }
};

// Allocated by call() and freed by start_call. The texts are held by value because the request
// crosses threads and may outlive the caller's arguments.
struct call_request {
  GDBusConnection* bus;
  std::string bus_name;
  std::string path;
  std::string interface;
  std::string method;
  GVariant* parameters;  // owned (sunk)
  std::shared_ptr<pending_call> pending;
};

// Runs on the panel's thread, so the asynchronous reply is delivered to the panel's context and
// not to the caller's.
gboolean start_call(gpointer data) {
  std::unique_ptr<call_request> request(static_cast<call_request*>(data));
  // C user data cannot carry a shared_ptr, so a heap copy holds the record alive until the
  // callback below takes it over and deletes it.
  auto* keep = new std::shared_ptr<pending_call>(request->pending);
  g_dbus_connection_call(
      request->bus, request->bus_name.c_str(), request->path.c_str(), request->interface.c_str(),
      request->method.c_str(), request->parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      k_call_timeout_ms, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<std::shared_ptr<pending_call>> pending(
            static_cast<std::shared_ptr<pending_call>*>(user));
        // A failed or timed-out call gives null here; done is still set, so the waiter wakes and
        // sees a null reply.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        std::lock_guard lock((*pending)->mutex);
        (*pending)->reply = reply;
        (*pending)->done = true;
        (*pending)->answered.notify_all();
      },
      keep);
  // The parameters were sunk in call(), so the bus call took its own reference and this one has to
  // be dropped.
  if (request->parameters != nullptr)
    g_variant_unref(request->parameters);
  return G_SOURCE_REMOVE;
}

}  // namespace

// One line per entry for easy comparison: label "Show", disabled, with toggle state 1 gives "Show
// (disabled) [x]". A negative state means no check mark at all, and a separator hides its label.
std::string panel_menu_entry::text() const {
  std::string out = type == "separator" ? "---" : label;
  if (!enabled)
    out += " (disabled)";
  if (toggle_state >= 0)
    out += toggle_state == 1 ? " [x]" : " [ ]";
  return out;
}

fake_panel::fake_panel()
    : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
  m_thread = std::thread([this] { run(); });
  std::unique_lock lock(m_mutex);
  // Returns only once run() has connected or failed, so m_bus is set before a caller can use it.
  // The watcher name may still be unowned then; wait_until_owned covers that.
  m_changed.wait(lock, [&] { return m_started; });
  if (!m_start_error.empty()) {
    const std::string error = m_start_error;
    lock.unlock();
    // A throwing constructor gets no destructor call, so the thread must be joined and the loop
    // and context released here.
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
    throw std::runtime_error("fake panel: " + error);
  }
}

fake_panel::~fake_panel() {
  // The quit is queued on the panel's context, not called directly: run() reports its start before
  // entering the loop, and a quit issued in that gap would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      m_loop, nullptr);
  g_source_attach(quit, m_context);
  g_source_unref(quit);
  m_thread.join();
  g_main_loop_unref(m_loop);
  g_main_context_unref(m_context);
}

// The panel's thread: its connection, object and name live here, and so do their callbacks.
void fake_panel::run() {
  // GDBus delivers callbacks to the context that is thread-default when an object is registered, a
  // name is owned or a call is made, so this must come before all of them.
  g_main_context_push_thread_default(m_context);
  GError* error = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A connection of its own, not the process-wide shared one, gives the panel a separate unique
  // name even when the item lives in the same process.
  GDBusConnection* bus =
      address == nullptr
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::lock_guard lock(m_mutex);
    m_start_error = error != nullptr ? error->message : "DBUS_SESSION_BUS_ADDRESS is not set";
    if (error != nullptr)
      g_error_free(error);
    m_started = true;
    m_changed.notify_all();
    g_main_context_pop_thread_default(m_context);
    return;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(k_panel_watcher_xml, nullptr);
  static const GDBusInterfaceVTable vtable{&fake_panel::on_call, &fake_panel::on_get, nullptr, {}};
  const guint object = g_dbus_connection_register_object(
      bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
  const guint name = g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) {
        auto& self = *static_cast<fake_panel*>(data);
        std::lock_guard lock(self.m_mutex);
        self.m_owned = true;
        self.m_changed.notify_all();
      },
      nullptr, this, nullptr);
  {
    std::lock_guard lock(m_mutex);
    m_bus = bus;
    m_started = true;
    m_changed.notify_all();
  }
  g_main_loop_run(m_loop);
  // Name and object go while the connection still exists; closing comes after them.
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(info);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_main_context_pop_thread_default(m_context);
}

bool fake_panel::wait_until_owned(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_owned; });
}

std::optional<panel_item> fake_panel::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  if (!m_changed.wait_for(lock, limit, [&] { return !m_items.empty(); }))
    return std::nullopt;
  // A copy of the latest registration, returned at once if one is already listed. To wait for a
  // new one, call forget_items before the action that causes it.
  return m_items.back();
}

void fake_panel::forget_items() {
  std::lock_guard lock(m_mutex);
  m_items.clear();
}

// Returns a reply the caller must unref, or null on failure or timeout. Without a waiter it
// blocks, so it must not run on the panel's thread, nor on a thread whose loop the item needs in
// order to answer; a waiter can keep that loop turning until the predicate holds.
GVariant* fake_panel::call(const panel_item& item, const std::string& path, const char* interface,
                           const char* method, GVariant* parameters, const waiter& wait) {
  auto pending = std::make_shared<pending_call>();
  auto* request = new call_request{
      m_bus,     item.bus_name, path,
      interface, method,        parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr,
      pending};
  g_main_context_invoke_full(m_context, G_PRIORITY_DEFAULT, &start_call, request, nullptr);
  // Takes the record's mutex itself, so it must be called without that lock held.
  const auto done = [&] {
    std::lock_guard lock(pending->mutex);
    return pending->done;
  };
  if (wait) {
    wait(done);
  } else {
    std::unique_lock lock(pending->mutex);
    // A little beyond the call's own timeout, after which the reply is sure to have come.
    pending->answered.wait_for(lock, std::chrono::milliseconds(k_call_timeout_ms + 2000),
                               [&] { return pending->done; });
  }
  std::lock_guard lock(pending->mutex);
  return std::exchange(pending->reply, nullptr);
}

GVariant* fake_panel::item_property(const panel_item& item, const char* name, const waiter& wait) {
  GVariant* reply = call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), wait);
  if (reply == nullptr)
    return nullptr;
  // Get wraps the value in a variant; unpacking yields a reference of its own, which outlives the
  // reply and belongs to the caller.
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  return boxed;
}

std::string fake_panel::menu_path(const panel_item& item, const waiter& wait) {
  GVariant* menu = item_property(item, "Menu", wait);
  if (menu == nullptr)
    return {};
  // A property of another type counts as no menu and gives an empty path, the same as a failed
  // query.
  std::string path = g_variant_is_of_type(menu, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(menu, nullptr)
                         : "";
  g_variant_unref(menu);
  return path;
}

std::vector<panel_menu_entry> fake_panel::menu(const panel_item& item, const std::string& menu_path,
                                               const waiter& wait) {
  std::vector<panel_menu_entry> out;
  // Asks for the root (id 0), one level deep; the empty name list requests all properties. Submenu
  // contents are therefore not fetched.
  GVariant* reply = call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), wait);
  if (reply == nullptr)
    return out;
  // The reply is (revision, layout) and the layout is (id, properties, children), hence indexes 1
  // and 2. Each child is boxed in a variant of its own.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    panel_menu_entry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    // Borrowed from the properties, so the text is copied into the entry before they are released.
    const char* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text))
      entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text))
      entry.type = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled))
      entry.enabled = enabled != FALSE;
    // A missing key leaves the target untouched, so the entry keeps its default state.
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

// True means the item answered the event, not that the action behind the entry has finished.
bool fake_panel::click(const panel_item& item, const std::string& menu_path, std::int32_t id,
                       const waiter& wait) {
  GVariant* reply =
      call(item, menu_path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), static_cast<guint32>(0)),
           wait);
  if (reply == nullptr)
    return false;
  g_variant_unref(reply);
  return true;
}

void fake_panel::on_call(GDBusConnection*, const char* sender, const char*, const char*,
                         const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
  auto& self = *static_cast<fake_panel*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // The item names its object path, or a bus name with the default path.
    panel_item item{sender, service[0] == '/' ? service : "/StatusNotifierItem"};
    std::lock_guard lock(self.m_mutex);
    self.m_items.push_back(std::move(item));
    self.m_changed.notify_all();
  }
  // Host registration gets the same empty reply, and the lock is already released by now.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* fake_panel::on_get(GDBusConnection*, const char*, const char*, const char*,
                             const char* property, GError**, gpointer data) {
  auto& self = *static_cast<fake_panel*>(data);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered")
    return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion")
    return g_variant_new_int32(0);
  // The remaining declared property is the item list. The lock is held until the strings are
  // copied into the variant, since the pointers refer to m_items.
  std::lock_guard lock(self.m_mutex);
  std::vector<const char*> items;
  for (const auto& item : self.m_items)
    items.push_back(item.bus_name.c_str());
  return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
}

}  // namespace quillora::shell::gtk::testing_support
