#include "shell/platform/linux/gtk_shell.hpp"

#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <utility>

#include <glib-unix.h>

#include "backend/error/diagnostic_log.hpp"
#include "backend/json/writer.hpp"
#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/guarded_call.hpp"
#include "shell/platform/linux/page_script.hpp"
#include "shell/platform/linux/page_window.hpp"
#include "shell/platform/linux/tray_indicator.hpp"
#include "shell/platform/linux/x11_shortcuts.hpp"

namespace quillora::shell::gtk {

namespace {

constexpr std::string_view k_loop_ended = "the shell's event loop has ended";
// How long the end of the loop waits for the bus to take what is queued on it.
constexpr std::chrono::milliseconds k_bus_flush_limit{500};

std::string unknown_window_text(std::string_view label) {
  return concat({"no window is labelled ", label});
}

std::int32_t to_physical(int logical, int scale) {
  const auto value = static_cast<std::int64_t>(logical) * scale;
  if (value > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

WindowBounds physical_bounds(const GdkRectangle& rect, int scale) {
  return WindowBounds{to_physical(rect.x, scale), to_physical(rect.y, scale),
                      static_cast<std::uint32_t>(std::max(0, to_physical(rect.width, scale))),
                      static_cast<std::uint32_t>(std::max(0, to_physical(rect.height, scale)))};
}

int window_scale(GtkWindow* window) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return scale > 0 ? scale : 1;
}

// How WebKit draws, which it reads from the environment only: in this process, and in the web
// process it starts, which inherits the environment. Hence set before GTK and WebKit start, and
// before any thread reads the environment; a value the user set is kept.
//
// Skia paints the pages' tiles on the CPU instead of through GL. Without a GPU (Mesa's llvmpipe,
// as under a virtual X server), GPU painting compiles its shaders with LLVM on each of several
// painting threads, each with its own GL context and caches: about 80 MB more and seconds of CPU
// at start, for pages that CPU painting draws in a few milliseconds. The layers stay composited
// (with GL): a transparent page needs that, as WebKit's non-composited path leaves moved or
// removed content drawn where it was.
void set_rendering_environment() {
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace

gtk_shell::gtk_shell(application_description description) : m_description(std::move(description)) {}

shell_result<std::shared_ptr<gtk_shell>> gtk_shell::create(application_description description) {
  GdkDisplay* display = gdk_display_get_default();
  if (!is_x11_display(display))
    return shell_error{"the desktop shell needs an X11 display"};
  if (description.identifier.empty())
    return shell_error{"the application has no identifier"};
  if (description.windows.empty())
    return shell_error{"the application has no windows"};
  std::set<std::string, std::less<>> labels;
  for (const auto& window : description.windows) {
    if (window.label.empty() || !labels.insert(window.label).second)
      return shell_error{"the window label '" + window.label + "' is empty or given twice"};
  }
  std::shared_ptr<gtk_shell> shell(new gtk_shell(std::move(description)));
  if (auto built = shell->build_windows(); !built)
    return built.error();
  auto shortcuts = x11_shortcuts::create(display);
  if (!shortcuts)
    return shortcuts.error();
  shell->m_shortcuts = std::move(*shortcuts);
  g_signal_connect(gdk_display_get_default_screen(display), "monitors-changed",
                   G_CALLBACK(&gtk_shell::on_monitors_changed), shell.get());
  gdk_window_add_filter(gdk_get_default_root_window(), &gtk_shell::on_root_event, shell.get());
  shell->publish_state();
  return shell;
}

gtk_shell::~gtk_shell() {
  {
    std::lock_guard lock(m_queue_mutex);
    m_ended = true;
    if (m_drain_source != 0)
      g_source_remove(m_drain_source);
    m_drain_source = 0;
    m_queue.clear();
  }
  gdk_window_remove_filter(gdk_get_default_root_window(), &gtk_shell::on_root_event, this);
  if (auto* display = gdk_display_get_default())
    g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(display), this);
  m_trays.clear();
  m_shortcuts.reset();
  for (auto& window : m_windows) {
    if (window->window != nullptr)
      gtk_widget_destroy(GTK_WIDGET(window->window));
  }
  if (m_context != nullptr)
    g_object_unref(m_context);
  if (m_settings != nullptr)
    g_object_unref(m_settings);
  if (m_loop != nullptr)
    g_main_loop_unref(m_loop);
}

// Event loop ------------------------------------------------------------------------------------

shell_result<void> gtk_shell::post(std::function<void()> fn) {
  std::lock_guard lock(m_queue_mutex);
  if (m_ended)
    return shell_error{std::string(k_loop_ended)};
  m_queue.push_back(std::move(fn));
  if (m_drain_source == 0)
    m_drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &gtk_shell::drain_queue, this, nullptr);
  return {};
}

gboolean gtk_shell::drain_queue(gpointer data) {
  auto& self = *static_cast<gtk_shell*>(data);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(self.m_queue_mutex);
    work.swap(self.m_queue);
    self.m_drain_source = 0;
  }
  for (auto& fn : work)
    run_guarded("work queued for the main thread", fn);
  return G_SOURCE_REMOVE;
}

int gtk_shell::run(setup_hook setup) {
  if (setup) {
    shell_result<void> outcome = shell_error{"the setup hook threw"};
    run_guarded("the setup hook", [&] { outcome = setup(); });
    if (!outcome) {
      error::write_program_log("shell", "setup failed: " + outcome.error().message);
      end_loop();
      return 1;
    }
  }
  if (!m_quit) {
    // The session ending (or a terminal's interrupt) is an exit request like any other: the
    // handler may hold it back while the back end stops its work.
    const auto on_signal = [](gpointer self) -> gboolean {
      static_cast<gtk_shell*>(self)->handle_exit_request(0);
      return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
    const guint interrupt = g_unix_signal_add(SIGINT, on_signal, this);
    m_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(m_loop);
    g_source_remove(term);
    g_source_remove(interrupt);
  }
  // The process ends soon after the loop, without waiting for the bus's writer: what the trays
  // still owe their panel (the answer to a Quit from the menu) goes out first.
  for (const auto& tray : m_trays) {
    if (!tray->flush_bus(k_bus_flush_limit))
      error::write_program_log("shell", "the tray's session bus did not take its last messages");
  }
  end_loop();
  return m_exit_code;
}

void gtk_shell::end_loop() {
  std::lock_guard lock(m_queue_mutex);
  m_ended = true;
}

shell_result<void> gtk_shell::run_on_main_thread(std::function<void()> fn) {
  return post(std::move(fn));
}

void gtk_shell::request_exit(int code) {
  (void)post([this, code] { handle_exit_request(code); });
}

void gtk_shell::handle_exit_request(int code) {
  auto decision = exit_decision::proceed;
  if (auto handler = m_exit_handler; handler && *handler)
    run_guarded("the exit-request handler", [&] { decision = (*handler)(code); });
  if (decision == exit_decision::prevent || m_quit)
    return;
  m_quit = true;
  m_exit_code = code;
  if (m_loop != nullptr)
    g_main_loop_quit(m_loop);
}

void gtk_shell::set_exit_request_handler(exit_request_handler handler) {
  m_exit_handler = std::make_shared<exit_request_handler>(std::move(handler));
}

void gtk_shell::set_request_handler(request_handler handler) {
  m_request_handler = std::make_shared<request_handler>(std::move(handler));
}

// Windows ---------------------------------------------------------------------------------------

std::vector<std::string> gtk_shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& window : m_windows)
    out.push_back(window->description.label);
  return out;
}

bool gtk_shell::has_window(std::string_view label) const {
  return index_of(label).has_value();
}

std::optional<std::size_t> gtk_shell::index_of(std::string_view label) const {
  for (const auto& window : m_windows) {
    if (window->description.label == label)
      return window->index;
  }
  return std::nullopt;
}

shell_result<void> gtk_shell::window_call(std::string_view label,
                                          std::function<void(page_window&)> fn) {
  const auto index = index_of(label);
  if (!index)
    return shell_error{unknown_window_text(label)};
  return post([this, index = *index, fn = std::move(fn)] { fn(*m_windows[index]); });
}

shell_result<void> gtk_shell::show(std::string_view label) {
  return window_call(label, [](page_window& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

shell_result<void> gtk_shell::hide(std::string_view label) {
  return window_call(label, [](page_window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

shell_result<void> gtk_shell::focus(std::string_view label) {
  return window_call(label, [](page_window& w) {
    gtk_window_present(w.window);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

shell_result<void> gtk_shell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return window_call(label, [x, y](page_window& w) {
    const int scale = window_scale(w.window);
    gtk_window_move(w.window, x / scale, y / scale);
  });
}

shell_result<void> gtk_shell::set_size(std::string_view label, std::uint32_t width,
                                       std::uint32_t height) {
  return window_call(label, [this, width, height](page_window& w) {
    const int scale = window_scale(w.window);
    const auto limit = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    const int logical_width = std::max(1, static_cast<int>(std::min(width, limit) / scale));
    const int logical_height = std::max(1, static_cast<int>(std::min(height, limit) / scale));
    apply_size_limits(w, logical_width, logical_height);
    gtk_window_resize(w.window, logical_width, logical_height);
    gtk_container_check_resize(GTK_CONTAINER(w.window));
    // GTK leaves a shown window at its size when asked for a smaller one after a larger one
    // (seen on X without a window manager), so the native window is resized as well; GTK takes
    // the new size from the server's answer, as after a resize by the user.
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w.window)))
      gdk_window_resize(native, logical_width, logical_height);
  });
}

void gtk_shell::apply_size_limits(page_window& w, int width, int height) {
  w.width = width;
  w.height = height;
  if (w.description.resizable)
    return;
  // A window the user may not resize: the size hints tell the window manager that this is its
  // only size, and GTK keeps to them when it resizes. GTK's own fixed-size mode (a size request
  // on the view in a window that is not resizable) is not used: once grown, such a window kept
  // its larger size and hints when asked for a smaller one.
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = width;
  fixed.min_height = fixed.max_height = height;
  const auto hints = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
  gtk_window_set_geometry_hints(w.window, nullptr, &fixed, hints);
  // GTK passes new hints on at its next layout, which may come after the native resize that
  // set_size makes; a window manager would hold that resize to the old size. The native window
  // gets them now.
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w.window)))
    gdk_window_set_geometry_hints(native, &fixed, hints);
}

shell_result<void> gtk_shell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return window_call(label, [this, ignore](page_window& w) {
    w.ignore_cursor = ignore;
    apply_input_shape(w);
  });
}

void gtk_shell::apply_input_shape(page_window& w) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (native == nullptr)
    return;  // applied when the window is mapped
  if (w.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(native, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(native, nullptr, 0, 0);
  }
}

shell_result<void> gtk_shell::reload(std::string_view label) {
  return window_call(label, [](page_window& w) { webkit_web_view_reload(w.view); });
}

shell_result<double> gtk_shell::scale_factor(std::string_view label) {
  const auto index = index_of(label);
  if (!index)
    return shell_error{unknown_window_text(label)};
  std::lock_guard lock(m_published_mutex);
  return m_published[*index].scale;
}

shell_result<std::optional<WindowBounds>> gtk_shell::primary_monitor() {
  std::lock_guard lock(m_published_mutex);
  return m_published_primary;
}

std::optional<WindowBounds> gtk_shell::monitor_work_area(std::string_view label) {
  const auto index = index_of(label);
  if (!index)
    return std::nullopt;
  std::lock_guard lock(m_published_mutex);
  return m_published[*index].work_area;
}

void gtk_shell::publish_state() {
  GdkDisplay* display = gdk_display_get_default();
  std::optional<WindowBounds> primary;
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) {
    GdkRectangle rect{};
    gdk_monitor_get_geometry(monitor, &rect);
    primary = physical_bounds(rect, std::max(1, gdk_monitor_get_scale_factor(monitor)));
  }
  {
    std::lock_guard lock(m_published_mutex);
    m_published_primary = primary;
  }
  for (const auto& window : m_windows)
    publish_window(*window);
}

void gtk_shell::publish_window(const page_window& w) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w.window)))
    monitor = gdk_display_get_monitor_at_window(display, native);
  if (monitor == nullptr)
    monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  double scale = 1.0;
  std::optional<WindowBounds> area;
  if (monitor != nullptr) {
    const int monitor_scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    scale = monitor_scale;
    GdkRectangle rect{};
    gdk_monitor_get_workarea(monitor, &rect);
    area = physical_bounds(rect, monitor_scale);
  }
  std::lock_guard lock(m_published_mutex);
  m_published[w.index].scale = scale;
  m_published[w.index].work_area = area;
  m_published[w.index].generation = w.generation;
}

void gtk_shell::on_monitors_changed(GdkScreen*, gpointer self) {
  static_cast<gtk_shell*>(self)->publish_state();
}

GdkFilterReturn gtk_shell::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  // The work area lives in a root-window property that the window manager rewrites when panels
  // come and go; GDK sends no signal for it.
  if (is_work_area_change(xevent))
    static_cast<gtk_shell*>(data)->publish_state();
  return GDK_FILTER_CONTINUE;
}

// Events ----------------------------------------------------------------------------------------

boost::system::result<void, events::emit_error> gtk_shell::emit_to(std::string_view label,
                                                                   std::string_view event,
                                                                   std::string payload_json) {
  if (!is_json_value(payload_json))
    return events::emit_error{concat({"the payload of ", event, " is not JSON"})};
  auto posted = post([this, label = std::string(label), event = std::string(event),
                      payload = std::move(payload_json)] {
    for (auto& window : m_windows) {
      if (window->description.label != label)
        continue;
      const auto found = window->listeners.find(event);
      if (found == window->listeners.end() || found->second.empty())
        continue;
      std::string envelope = "{\"ids\":[";
      bool first = true;
      for (const auto id : found->second) {
        if (!first)
          envelope += ',';
        first = false;
        envelope += std::to_string(id);
      }
      envelope += "],\"event\":";
      json::append_string(envelope, event);
      envelope += ",\"payload\":";
      envelope += payload;
      envelope += '}';
      deliver(*window, envelope);
    }
  });
  if (!posted)
    return events::emit_error{posted.error().message};
  return {};
}

void gtk_shell::deliver(page_window& w, std::string_view envelope) {
  const auto script = deliver_call(envelope);
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Shortcuts and tray ----------------------------------------------------------------------------

shell_result<void> gtk_shell::register_shortcut(std::string_view accelerator,
                                                shortcut_handler handler) {
  return m_shortcuts->add(accelerator, std::move(handler));
}

shell_result<void> gtk_shell::unregister_shortcut(std::string_view accelerator) {
  return m_shortcuts->remove(accelerator);
}

shell_result<void> gtk_shell::create_tray(tray_definition tray) {
  if (find_tray(tray.id) != nullptr)
    return shell_error{concat({"a tray icon with the id ", tray.id, " exists already"})};
  const std::string folder = std::string(g_get_user_runtime_dir()) + "/" + m_description.identifier;
  auto made = tray_indicator::create(std::move(tray), m_description.default_window_icon, folder);
  if (!made)
    return made.error();
  m_trays.push_back(std::move(*made));
  return {};
}

tray_indicator* gtk_shell::find_tray(std::string_view tray_id) const {
  for (const auto& tray : m_trays) {
    if (tray->id() == tray_id)
      return tray.get();
  }
  return nullptr;
}

shell_result<void> gtk_shell::set_tray_item_enabled(std::string_view tray_id,
                                                    std::string_view item_id, bool enabled) {
  if (auto* tray = find_tray(tray_id))
    return tray->set_enabled(item_id, enabled);
  return shell_error{concat({"no tray icon has the id ", tray_id})};
}

shell_result<void> gtk_shell::set_tray_item_checked(std::string_view tray_id,
                                                    std::string_view item_id, bool checked) {
  if (auto* tray = find_tray(tray_id))
    return tray->set_checked(item_id, checked);
  return shell_error{concat({"no tray icon has the id ", tray_id})};
}

GtkWindow* gtk_shell::native_window(std::string_view label) const {
  const auto index = index_of(label);
  return index ? m_windows[*index]->window : nullptr;
}

WebKitWebView* gtk_shell::native_view(std::string_view label) const {
  const auto index = index_of(label);
  return index ? m_windows[*index]->view : nullptr;
}

}  // namespace quillora::shell::gtk

namespace quillora::shell {

shell_result<std::shared_ptr<desktop_shell>> make_platform_shell(
    application_description description) {
  gtk::set_rendering_environment();
  // The shell grabs keys and shapes input with X11; under Wayland GTK then runs through
  // XWayland.
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr) == FALSE)
    return shell_error{"GTK could not open the X11 display"};
  auto made = gtk::gtk_shell::create(std::move(description));
  if (!made)
    return made.error();
  return std::shared_ptr<desktop_shell>(std::move(*made));
}

}  // namespace quillora::shell
