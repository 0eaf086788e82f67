// The windows and web views of gtk_shell: how they are made, the local origin that serves their
// pages, the navigation rule, and the traffic of the page interface.
#include "shell/platform/linux/page_window.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include <libsoup/soup.h>

#include "backend/error/diagnostic_log.hpp"
#include "backend/error/redaction.hpp"
#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/content_filter.hpp"
#include "shell/platform/linux/guarded_call.hpp"
#include "shell/platform/linux/icon_pixbuf.hpp"
#include "shell/platform/linux/page_script.hpp"

namespace quillora::shell::gtk {

namespace {

// How long the start may wait for WebKit to compile the content filter (some milliseconds).
constexpr std::chrono::seconds k_filter_limit{10};

// 128 random bits as hex; the page never sees it, only the injected script's closure does.
std::string make_token() {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    g_snprintf(part, sizeof part, "%08x", g_random_int());
    out += part;
  }
  return out;
}

std::optional<std::string> string_member(JSCValue* object, const char* name) {
  JSCValue* member = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (member != nullptr && jsc_value_is_string(member)) {
    char* text = jsc_value_to_string(member);
    out = std::string(text);
    g_free(text);
  }
  if (member != nullptr)
    g_object_unref(member);
  return out;
}

std::string page_uri(std::string_view page) {
  std::string uri(k_scheme);
  uri += "://";
  uri += k_host;
  uri += '/';
  uri += page;
  return uri;
}

}  // namespace

// A reply the page waits for. The WebKit objects are touched on the main thread only: answer()
// releases them there, and a reply that never got there (the loop ended first) is left to the
// end of the process rather than released on another thread.
struct gtk_shell::pending_reply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  void answer(const page_reply& value) {
    if (reply == nullptr)
      return;
    std::string text = value.ok ? "1" : "0";
    text += value.json;
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

class gtk_shell::page_channel_impl final : public page_channel {
 public:
  page_channel_impl(std::weak_ptr<gtk_shell> shell, std::size_t window, std::uint64_t generation,
                    std::uint64_t id)
      : m_shell(std::move(shell)), m_window(window), m_generation(generation), m_id(id) {}

  shell_result<void> send(std::string message_json) override {
    auto shell = m_shell.lock();
    if (!shell)
      return shell_error{"the shell has ended"};
    if (!is_json_value(message_json))
      return shell_error{"the channel message is not JSON"};
    {
      std::lock_guard lock(shell->m_published_mutex);
      if (shell->m_published[m_window].generation != m_generation)
        return shell_error{"the page that made the channel is gone"};
    }
    std::string envelope = concat({"{\"channel\":", std::to_string(m_id), ",\"message\":"});
    envelope += message_json;
    envelope += '}';
    return shell->post([shell = shell.get(), window = m_window, generation = m_generation,
                        envelope = std::move(envelope)] {
      auto& w = *shell->m_windows[window];
      if (w.generation == generation)
        shell->deliver(w, envelope);
    });
  }

 private:
  std::weak_ptr<gtk_shell> m_shell;
  std::size_t m_window;
  std::uint64_t m_generation;
  std::uint64_t m_id;
};

shell_result<void> gtk_shell::build_windows() {
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + m_description.identifier;
  const std::string cache_dir =
      std::string(g_get_user_cache_dir()) + "/" + m_description.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  m_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(m_context, std::string(k_scheme).c_str(),
                                         &gtk_shell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(k_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(k_scheme).c_str());
  // The pages are small and served from memory: no page cache or large resource caches.
  webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // One settings object for every view. Drawing stays composited, with tiles painted on the CPU
  // (see make_platform_shell): WebKit's non-composited path, though lighter still, leaves moved
  // content of a transparent page drawn where it was.
  m_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(m_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(m_settings, FALSE);

  // Compiled while the windows are made. No page loads before every view carries the filter;
  // without it the shell does not start.
  auto filter = content_filter_build::start(cache_dir + "/content-filters");

  GdkPixbuf* icon = icon_pixbuf(m_description.default_window_icon);
  m_published.resize(m_description.windows.size());
  for (std::size_t i = 0; i < m_description.windows.size(); ++i) {
    auto window = std::make_unique<page_window>();
    window->shell = this;
    window->index = i;
    window->description = m_description.windows[i];
    window->token = make_token();
    m_windows.push_back(std::move(window));
  }
  for (auto& window : m_windows)
    build_window(*window, icon);
  if (icon != nullptr)
    g_object_unref(icon);

  auto compiled = filter->finish(k_filter_limit);
  if (!compiled)
    return compiled.error();
  for (auto& window : m_windows) {
    webkit_user_content_manager_add_filter(window->content, *compiled);
    webkit_web_view_load_uri(window->view, page_uri(window->description.page).c_str());
  }
  webkit_user_content_filter_unref(*compiled);
  return {};
}

void gtk_shell::build_window(page_window& w, GdkPixbuf* icon) {
  const auto& d = w.description;
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, d.title.c_str());
  // Set before the window is realized, which gives it to the window manager (_NET_WM_ICON).
  if (icon != nullptr)
    gtk_window_set_icon(w.window, icon);
  gtk_window_set_decorated(w.window, d.decorations);
  gtk_window_set_keep_above(w.window, d.always_on_top);
  gtk_window_set_skip_taskbar_hint(w.window, d.skip_taskbar);
  gtk_window_set_skip_pager_hint(w.window, d.skip_taskbar);
  gtk_window_set_focus_on_map(w.window, d.focus);
  gtk_window_set_default_size(w.window, static_cast<int>(std::max(1u, d.width)),
                              static_cast<int>(std::max(1u, d.height)));
  // Also for a window the user may not resize, whose fixed size the size hints give
  // (apply_size_limits).
  gtk_window_set_resizable(w.window, TRUE);
  if (d.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w.window))))
      gtk_widget_set_visual(GTK_WIDGET(w.window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(w.window), TRUE);
  }

  w.content = webkit_user_content_manager_new();
  const std::string handler(k_message_handler);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(w.content, signal.c_str(), G_CALLBACK(&gtk_shell::on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, handler.c_str(),
                                                                         nullptr);
  const std::string pattern = page_uri("*");
  const std::array<const char*, 2> allowed{pattern.c_str(), nullptr};
  const std::string source = page_script(d.label, w.token);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed.data(), nullptr);
  webkit_user_content_manager_add_script(w.content, script);
  webkit_user_script_unref(script);

  // The first view starts the web process and the others join it: the three pages are ours,
  // served from our own scheme, so one process is enough, and each further one would cost tens
  // of megabytes. Each view keeps its own content manager, so a message still names its window.
  WebKitWebView* first = w.index == 0 ? nullptr : m_windows.front()->view;
  w.view =
      first == nullptr
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "settings",
                                         m_settings, "user-content-manager", w.content, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                         m_settings, "user-content-manager", w.content, nullptr));
  g_object_unref(w.content);  // the view holds it
  apply_size_limits(w, static_cast<int>(std::max(1u, d.width)),
                    static_cast<int>(std::max(1u, d.height)));
  if (d.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(&gtk_shell::on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(&gtk_shell::on_load_changed), &w);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&gtk_shell::on_delete), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(&gtk_shell::on_configure), &w);
  g_signal_connect(w.window, "map", G_CALLBACK(&gtk_shell::on_map), &w);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
  // A hidden window still gets its native window, so its page runs and its queries answer.
  gtk_widget_realize(GTK_WIDGET(w.window));
  if (d.visible)
    gtk_widget_show(GTK_WIDGET(w.window));
  // The page is loaded by build_windows once the view carries the content filter.
}

gboolean gtk_shell::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  // A closed window is hidden, not destroyed: its label must keep naming it. Closing the last
  // one that shows asks to exit, which the exit-request handler decides.
  gtk_widget_hide(widget);
  auto& shell = *static_cast<page_window*>(data)->shell;
  for (const auto& window : shell.m_windows) {
    if (gtk_widget_get_visible(GTK_WIDGET(window->window)))
      return TRUE;
  }
  shell.request_exit(0);
  return TRUE;
}

gboolean gtk_shell::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<page_window*>(data);
  w.shell->publish_window(w);
  return FALSE;
}

void gtk_shell::on_map(GtkWidget*, gpointer data) {
  auto& w = *static_cast<page_window*>(data);
  w.shell->apply_input_shape(w);
  w.shell->publish_window(w);
  // The first map takes the focus when the description says so; a later show does not (the
  // back end focuses a window when it means to).
  if (!w.mapped_once) {
    w.mapped_once = true;
    gtk_window_set_focus_on_map(w.window, FALSE);
  }
}

// The local origin ------------------------------------------------------------------------------

void gtk_shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<gtk_shell*>(self)->serve_request(request);
}

void gtk_shell::serve_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_own_origin_uri(uri) || !m_description.serve) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<origin_answer> answer;
  run_guarded("serving a page",
              [&] { answer = m_description.serve(path != nullptr ? path : "/", k_origin); });
  if (!answer) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  if (!answer->content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (!answer->content_type.empty())
    soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean gtk_shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_own_origin_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    // The URL only as far as it says where the page was sent: its user information, query and
    // fragment may carry credentials.
    error::write_program_log(
        "shell", "refused a navigation to " + (uri != nullptr ? error::redact_url(uri) : "(none)"));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void gtk_shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto& w = *static_cast<page_window*>(data);
    w.shell->on_load_committed(w);
  }
}

void gtk_shell::on_load_committed(page_window& w) {
  ++w.generation;
  w.listeners.clear();
  publish_window(w);
}

// The page interface ----------------------------------------------------------------------------

gboolean gtk_shell::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto& w = *static_cast<page_window*>(data);
  w.shell->handle_message(w, message, reply);
  return TRUE;
}

void gtk_shell::handle_message(page_window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<pending_reply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  const std::weak_ptr<gtk_shell> weak = weak_from_this();
  auto sink = [weak, pending](page_reply value) {
    if (auto shell = weak.lock())
      (void)shell->post([pending, value = std::move(value)] { pending->answer(value); });
  };

  std::optional<std::string> token, command, args;
  if (jsc_value_is_object(message)) {
    token = string_member(message, "token");
    command = string_member(message, "command");
    args = string_member(message, "args");
  }
  if (!command || !args || !token) {
    reply_handle(std::string(), sink).fail(json_text("the request is malformed"));
    return;
  }
  reply_handle handle(*command, sink);
  // Only frames of our own origin hold the token, and the view's document must be ours too.
  const char* uri = webkit_web_view_get_uri(w.view);
  bool allowed = *token == w.token && uri != nullptr && is_own_origin_uri(uri);
  if (allowed) {
    allowed = false;
    if (m_description.is_allowed)
      run_guarded("the permission check",
                  [&] { allowed = m_description.is_allowed(*command, w.description.label); });
  }
  if (!allowed) {
    (void)handle.fail(json_text(command_not_allowed_text(*command)));
    return;
  }
  if (*command == k_listen_command || *command == k_unlisten_command) {
    answer_listen(w, *command, *args, handle);
    return;
  }
  if (command->starts_with("plugin:")) {
    (void)handle.fail(json_text(command_not_found_text(*command)));
    return;
  }

  page_request request;
  request.command = *command;
  request.window_label = w.description.label;
  for (const auto& [name, id] : channel_references(*args))
    request.channels.emplace(name,
                             std::make_shared<page_channel_impl>(weak, w.index, w.generation, id));
  request.payload = json_payload{std::move(*args)};
  request.reply = std::move(handle);
  bool taken = false;
  if (auto handler = m_request_handler; handler && *handler)
    run_guarded("the request handler", [&] { taken = (*handler)(request); });
  if (!taken && !request.reply.answered())
    (void)request.reply.fail(json_text(command_not_found_text(request.command)));
}

void gtk_shell::answer_listen(page_window& w, std::string_view command, std::string_view args,
                              reply_handle& reply) {
  const bool listen = command == k_listen_command;
  const auto parsed = parse_listen_arguments(args, listen ? "handler" : "eventId");
  if (!parsed) {
    (void)reply.fail(json_text(concat({"the arguments of ", command, " are malformed"})));
    return;
  }
  if (listen) {
    w.listeners[parsed->event].insert(parsed->handler);
    (void)reply.succeed(std::to_string(parsed->handler));
    return;
  }
  if (auto found = w.listeners.find(parsed->event); found != w.listeners.end()) {
    found->second.erase(parsed->handler);
    if (found->second.empty())
      w.listeners.erase(found);
  }
  (void)reply.succeed("null");
}

}  // namespace quillora::shell::gtk
