#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/application.hpp"
#include "shell/shell.hpp"

// The desktop shell on GTK 3 and WebKitGTK 4.1 under X11.
//
// Threads: the thread that made the shell is the main thread; it runs the GLib main context and
// every GTK, WebKit, X and AppIndicator call. Any-thread operations hand a function to the main
// thread through one FIFO queue (so two sends from one thread reach the page in the order sent)
// and answer at once from what the main thread last published: the window list (fixed when the
// shell is made), each window's scale factor, work area and page generation, and the primary
// monitor, all under m_published_mutex.
//
// Windows: one GtkWindow with one WebKitWebView per window of the description, made in its order
// when the shell is made. Each view has its own WebKitUserContentManager, so a message names its
// window; all share one WebKitWebContext over a persistent data manager under the user's data
// and cache folders named by the description's identifier, one settings object and one web
// process. Closing a window hides it: the
// windows of the description live as long as the shell, so a label always names its window.
// Closing the last visible window, SIGTERM and SIGINT are exit requests with code 0.
//
// Pages: the "quillora" scheme is answered by the description's `serve`; navigation to any other
// scheme or host is refused, and every view carries the content filter of content_filter.hpp,
// which refuses any load of the loopback origin that the pages' policy names for other shells.
// Each page generation (a load committed in the main frame) starts without listeners; channels
// of an older generation refuse to send. Every window carries the description's default icon.
//
// Lifetime: made and destroyed on the main thread. Handlers are kept until destruction; work
// queued for a main loop that no longer runs is dropped with the shell.
namespace quillora::shell::gtk {

class x11_shortcuts;
class tray_indicator;

class gtk_shell final : public desktop_shell, public std::enable_shared_from_this<gtk_shell> {
 public:
  // GTK must be initialised. Fails when the display is no X11 display, the description is
  // unusable (no identifier, no windows, two windows with one label) or WebKit cannot compile
  // the content filter (its store is under the user's cache folder).
  static shell_result<std::shared_ptr<gtk_shell>> create(application_description description);
  ~gtk_shell() override;
  gtk_shell(const gtk_shell&) = delete;
  gtk_shell& operator=(const gtk_shell&) = delete;

  int run(setup_hook setup) override;
  shell_result<void> run_on_main_thread(std::function<void()> fn) override;
  void request_exit(int code) override;
  void set_exit_request_handler(exit_request_handler handler) override;
  void set_request_handler(request_handler handler) override;

  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  shell_result<void> show(std::string_view label) override;
  shell_result<void> hide(std::string_view label) override;
  shell_result<void> focus(std::string_view label) override;
  shell_result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  shell_result<void> set_size(std::string_view label, std::uint32_t width,
                              std::uint32_t height) override;
  shell_result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  shell_result<void> reload(std::string_view label) override;
  shell_result<double> scale_factor(std::string_view label) override;
  shell_result<std::optional<WindowBounds>> primary_monitor() override;
  std::optional<WindowBounds> monitor_work_area(std::string_view label) override;

  boost::system::result<void, events::emit_error> emit_to(std::string_view label,
                                                          std::string_view event,
                                                          std::string payload_json) override;

  shell_result<void> register_shortcut(std::string_view accelerator,
                                       shortcut_handler handler) override;
  shell_result<void> unregister_shortcut(std::string_view accelerator) override;
  shell_result<void> create_tray(tray_definition tray) override;
  shell_result<void> set_tray_item_enabled(std::string_view tray_id, std::string_view item_id,
                                           bool enabled) override;
  shell_result<void> set_tray_item_checked(std::string_view tray_id, std::string_view item_id,
                                           bool checked) override;

  // Main thread; for tests that look at the platform objects themselves.
  [[nodiscard]] GtkWindow* native_window(std::string_view label) const;
  [[nodiscard]] WebKitWebView* native_view(std::string_view label) const;

 private:
  struct page_window;
  class page_channel_impl;
  struct pending_reply;

  struct published_window {
    double scale = 1.0;
    std::optional<WindowBounds> work_area;
    std::uint64_t generation = 0;
  };

  explicit gtk_shell(application_description description);
  shell_result<void> build_windows();
  // `icon`: the windows' icon, or null for none.
  void build_window(page_window& window, GdkPixbuf* icon);

  // Queues `fn` for the main thread (FIFO); fails once the loop has ended.
  shell_result<void> post(std::function<void()> fn);
  static gboolean drain_queue(gpointer self);
  std::optional<std::size_t> index_of(std::string_view label) const;
  shell_result<void> window_call(std::string_view label, std::function<void(page_window&)> fn);
  void handle_exit_request(int code);
  [[nodiscard]] tray_indicator* find_tray(std::string_view tray_id) const;
  void end_loop();

  // Main thread: what the window system says now, published for the any-thread queries.
  void publish_state();
  void publish_window(const page_window& window);
  void apply_input_shape(page_window& window);
  void apply_size_limits(page_window& window, int width, int height);

  // Main thread: page traffic.
  void handle_message(page_window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void answer_listen(page_window& window, std::string_view command, std::string_view args,
                     reply_handle& reply);
  void deliver(page_window& window, std::string_view envelope);
  void on_load_committed(page_window& window);
  void serve_request(WebKitURISchemeRequest* request);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer window);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer window);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer window);
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer window);
  static void on_map(GtkWidget* widget, gpointer window);
  static void on_monitors_changed(GdkScreen* screen, gpointer self);
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  const application_description m_description;
  WebKitWebContext* m_context = nullptr;
  WebKitSettings* m_settings = nullptr;  // shared by every view
  // Fixed once made; read from any thread.
  std::vector<std::unique_ptr<page_window>> m_windows;

  // Main thread only.
  std::shared_ptr<request_handler> m_request_handler;
  std::shared_ptr<exit_request_handler> m_exit_handler;
  std::unique_ptr<x11_shortcuts> m_shortcuts;
  std::vector<std::unique_ptr<tray_indicator>> m_trays;
  GMainLoop* m_loop = nullptr;
  bool m_quit = false;
  int m_exit_code = 0;

  mutable std::mutex m_published_mutex;
  std::vector<published_window> m_published;        // guarded by m_published_mutex
  std::optional<WindowBounds> m_published_primary;  // guarded by m_published_mutex

  std::mutex m_queue_mutex;
  std::deque<std::function<void()>> m_queue;  // guarded by m_queue_mutex
  guint m_drain_source = 0;                   // guarded by m_queue_mutex
  bool m_ended = false;                       // guarded by m_queue_mutex
};

}  // namespace quillora::shell::gtk
