// Preloaded into the program by one program test: holds back by 1.5 s the first session-bus
// lookup that completes into the tray indicator's library, as a busy machine may, so that the
// indicator sees the panel's watcher before it has its bus connection. A test build only.

#include <dlfcn.h>

#include <cstring>

#include <gio/gio.h>

namespace {

struct held_back {
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

gboolean complete_now(gpointer data) {
  auto* held = static_cast<held_back*>(data);
  held->callback(held->source, held->result, held->data);
  g_object_unref(held->result);
  delete held;
  return G_SOURCE_REMOVE;
}

void complete_later(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<held_back*>(data);
  held->source = source;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(1500, &complete_now, held);
}

bool lands_in_the_indicator(GAsyncReadyCallback callback) {
  Dl_info info{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dladdr takes any address
  return dladdr(reinterpret_cast<void*>(callback), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
  using bus_get = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym answers a plain address
  static const auto next = reinterpret_cast<bus_get>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool held_once = false;
  if (!held_once && lands_in_the_indicator(callback)) {
    held_once = true;
    next(bus_type, cancellable, &complete_later, new held_back{callback, user_data});
    return;
  }
  next(bus_type, cancellable, callback, user_data);
}
