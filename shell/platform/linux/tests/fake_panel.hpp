#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

// A desktop panel as a tray item sees it: the session's StatusNotifierWatcher, on a bus
// connection of its own, with the calls a panel makes to read an item's properties and its
// dbusmenu and to click its entries.
//
// Threads: the panel runs its connection on a thread and main context of its own, so it answers
// the item whether or not the test turns any loop. Every public call may come from any thread.
// `call` waits for the reply with the given waiter: the default one blocks the calling thread,
// which suits an item in another process; a test whose item lives in its own process on the
// default main context passes a waiter that turns that loop instead (else item and test wait on
// each other until the call's timeout).
namespace quillora::shell::gtk::testing_support {

// An item as it registered: the sender's unique bus name and the object path it named.
struct panel_item {
  std::string bus_name;
  std::string path;
  friend bool operator==(const panel_item&, const panel_item&) = default;
};

// One top-level entry of an item's menu.
struct panel_menu_entry {
  std::int32_t id = 0;
  std::string label;
  std::string type;  // "separator", or empty for a standard item
  bool enabled = true;
  std::int32_t toggle_state = -1;  // -1 when it is no check item

  // "Label", "---" for a separator, " (disabled)" and " [x]" or " [ ]" appended as they apply.
  [[nodiscard]] std::string text() const;
};

class fake_panel {
 public:
  // Waits until `done` holds or a limit passes; returns done().
  using waiter = std::function<bool(const std::function<bool()>& done)>;

  // Connects to DBUS_SESSION_BUS_ADDRESS and asks for the watcher's name; throws
  // std::runtime_error when the bus cannot be reached.
  fake_panel();
  ~fake_panel();
  fake_panel(const fake_panel&) = delete;
  fake_panel& operator=(const fake_panel&) = delete;

  // True once the bus gave the panel the watcher's well-known name.
  bool wait_until_owned(std::chrono::milliseconds limit);
  // The item registered most recently, waiting for a first one; none when none came in time.
  std::optional<panel_item> wait_for_item(std::chrono::milliseconds limit);
  // Forgets the items seen so far, so that the next wait_for_item waits for a new registration.
  void forget_items();

  // A method call to the item's process; its reply (to g_variant_unref), none when the call
  // failed or no reply came in 10 s. Takes `parameters` if floating.
  GVariant* call(const panel_item& item, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, const waiter& wait = {});
  // A property of the item's org.kde.StatusNotifierItem interface (to g_variant_unref), or none.
  GVariant* item_property(const panel_item& item, const char* name, const waiter& wait = {});
  // The object path of the item's menu ("Menu" property); empty when it has none.
  std::string menu_path(const panel_item& item, const waiter& wait = {});
  // The top level of the item's menu as dbusmenu lays it out; empty when it cannot be read.
  std::vector<panel_menu_entry> menu(const panel_item& item, const std::string& menu_path,
                                     const waiter& wait = {});
  // Sends "clicked" for the entry `id`, as a panel does when the user picks it; true when the
  // item answered.
  bool click(const panel_item& item, const std::string& menu_path, std::int32_t id,
             const waiter& wait = {});

 private:
  void run();
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data);
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                          const char* property, GError**, gpointer data);

  GMainContext* m_context = nullptr;  // the panel thread's; set before the thread starts
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_started = false;            // guarded by m_mutex
  std::string m_start_error;         // guarded by m_mutex
  GDBusConnection* m_bus = nullptr;  // written before m_started, then read-only
  bool m_owned = false;              // guarded by m_mutex
  std::vector<panel_item> m_items;   // guarded by m_mutex
};

}  // namespace quillora::shell::gtk::testing_support
