// The loopback origin that the pages' policy names for other shells' command channel: no load of
// it leaves the GTK shell's web views, though the policy lets the page try.
//
// How this is seen without the port 80 that the origin names: the shell's web context is given a
// proxy, so that every request its network side makes, to whatever host and port, reaches the
// test's listener instead; that listener must see nothing. A view of a web context of the test's
// own, without the shell's content filter but serving the same page under the same policy through
// a proxy of its own, makes the same loads: its listener sees each of them, so each load of the
// probe is one that would have left WebKit. The shell's refusal is decided in the web process:
// sendBeacon, which answers false at once when the load is refused, answers false there.
#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/json/parse.hpp>

#include "shell/platform/linux/content_filter.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// Every kind of load a page may make to the origin, each to a path of its own. The link's ping
// goes out on the click, whatever becomes of the navigation ("#pinged" stays in the page).
constexpr std::string_view k_probe = R"(
  const base = "http://ipc.localhost/";
  const settle = (promise) => promise.then(() => "loaded", () => "refused");
  const xhr = (url) => new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open("GET", url);
    request.onload = () => resolve("loaded");
    request.onerror = () => resolve("refused");
    request.send();
  });
  const stream = (url) => new Promise((resolve) => {
    const source = new EventSource(url);
    source.onopen = () => { source.close(); resolve("loaded"); };
    source.onerror = () => { source.close(); resolve("refused"); };
  });
  const worker = (url) => new Promise((resolve) => {
    const thread = new Worker("/worker.js");
    thread.onmessage = (event) => { thread.terminate(); resolve(event.data); };
    thread.postMessage(url);
  });
  const link = document.createElement("a");
  link.href = "#pinged";
  link.setAttribute("ping", base + "ping");
  document.body.appendChild(link);
  link.click();
  link.remove();
  return {
    fetch: await settle(fetch(base + "fetch")),
    noCors: await settle(fetch(base + "no-cors", {mode: "no-cors"})),
    post: await settle(fetch(base + "post", {method: "POST", mode: "no-cors", body: "x"})),
    beacon: navigator.sendBeacon(base + "beacon", "x"),
    xhr: await xhr(base + "xhr"),
    userInfo: await xhr("http://name@ipc.localhost/user-info"),
    eventStream: await stream(base + "event-stream"),
    upperCase: await settle(fetch("http://IPC.LOCALHOST:80/upper-case", {mode: "no-cors"})),
    https: await settle(fetch("https://ipc.localhost/https", {mode: "no-cors"})),
    worker: await worker(base + "worker"),
  };)";

// What a proxy sees of the probe's loads: the target of each request ("host:port" for the
// tunnel of the https one; the user information is not sent to a proxy).
const std::set<std::string>& probe_targets() {
  static const std::set<std::string> targets{
      "http://ipc.localhost/fetch",
      "http://ipc.localhost/no-cors",
      "http://ipc.localhost/post",
      "http://ipc.localhost/beacon",
      "http://ipc.localhost/xhr",
      "http://ipc.localhost/user-info",
      "http://ipc.localhost/event-stream",
      "http://ipc.localhost/upper-case",
      "ipc.localhost:443",
      "http://ipc.localhost/worker",
      "http://ipc.localhost/ping",
  };
  return targets;
}

// An HTTP proxy on 127.0.0.1 that answers every request with an empty "204 No Content" (a
// tunnel request is closed) and records its target. Main thread: the requests are read there,
// each with a 5-second limit, while a test turns the main loop.
class recording_proxy {
 public:
  recording_proxy() : m_service(g_socket_service_new()) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    g_socket_listener_add_address(G_SOCKET_LISTENER(m_service), address, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
    if (bound != nullptr) {
      m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    }
    g_object_unref(address);
    g_object_unref(loopback);
    g_signal_connect(m_service, "incoming", G_CALLBACK(&recording_proxy::on_incoming), this);
    g_socket_service_start(m_service);
  }
  ~recording_proxy() {
    g_socket_service_stop(m_service);
    g_socket_listener_close(G_SOCKET_LISTENER(m_service));
    g_signal_handlers_disconnect_by_data(m_service, this);
    g_object_unref(m_service);
  }
  recording_proxy(const recording_proxy&) = delete;
  recording_proxy& operator=(const recording_proxy&) = delete;

  [[nodiscard]] std::string uri() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  [[nodiscard]] std::set<std::string> targets() const { return m_targets; }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                              gpointer self) {
    g_socket_set_timeout(g_socket_connection_get_socket(connection), 5);
    char buffer[4096];
    const gssize got = g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(connection)),
                                           buffer, sizeof buffer, nullptr, nullptr);
    if (got > 0) {
      const std::string_view text(buffer, static_cast<std::size_t>(got));
      const auto line = text.substr(0, text.find("\r\n"));
      const auto start = line.find(' ');
      const auto end = line.find(' ', start + 1);
      if (start != std::string_view::npos && end != std::string_view::npos) {
        static_cast<recording_proxy*>(self)->m_targets.emplace(
            line.substr(start + 1, end - start - 1));
      }
      if (!line.starts_with("CONNECT ")) {
        constexpr std::string_view k_answer =
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                  k_answer.data(), k_answer.size(), nullptr, nullptr, nullptr);
      }
    }
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  }

  GSocketService* m_service;
  guint16 m_port = 0;
  std::set<std::string> m_targets;
};

void use_proxy(WebKitWebsiteDataManager* data, const char* proxy_uri) {
  if (proxy_uri == nullptr) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                           nullptr);
    return;
  }
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy_uri, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

// The shell's local origin as the test description serves it, for a web context of the test's
// own: the same answers, headers (the page's policy) included.
void serve_like_the_shell(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto answer =
      test_description().serve(path != nullptr ? path : "/", "quillora://localhost");
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A web view without the shell's filter, of an ephemeral context of its own that reaches the
// network through `proxy_uri`.
class unfiltered_view {
 public:
  explicit unfiltered_view(const std::string& proxy_uri)
      : m_context(webkit_web_context_new_ephemeral()) {
    webkit_web_context_register_uri_scheme(m_context, "quillora", &serve_like_the_shell, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quillora");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillora");
    use_proxy(webkit_web_context_get_website_data_manager(m_context), proxy_uri.c_str());
    m_window = gtk_offscreen_window_new();
    m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m_context));
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show_all(m_window);
  }
  ~unfiltered_view() {
    gtk_widget_destroy(m_window);
    g_object_unref(m_context);
  }
  unfiltered_view(const unfiltered_view&) = delete;
  unfiltered_view& operator=(const unfiltered_view&) = delete;

  bool load(const char* uri) {
    bool finished = false;
    const gulong handler =
        g_signal_connect(m_view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                           if (event == WEBKIT_LOAD_FINISHED)
                             *static_cast<bool*>(done) = true;
                         }),
                         &finished);
    webkit_web_view_load_uri(m_view, uri);
    const bool loaded = pump_until([&] { return finished; });
    g_signal_handler_disconnect(m_view, handler);
    return loaded;
  }
  [[nodiscard]] WebKitWebView* view() const { return m_view; }

 private:
  WebKitWebContext* m_context;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
};

class RefusedOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for_page("controls"));
    m_shell_data = webkit_web_context_get_website_data_manager(
        webkit_web_view_get_context(test_shell().native_view("controls")));
  }
  void TearDown() override {
    use_proxy(m_shell_data, nullptr);
    ASSERT_TRUE(run_js("controls", "location.assign('/controls.html'); return true;").ok);
    ASSERT_TRUE(pump_until([] {
      return run_js("controls", "return location.pathname;").value == "\"/controls.html\"";
    }));
    ASSERT_TRUE(wait_for_page("controls"));
  }

  WebKitWebsiteDataManager* m_shell_data = nullptr;
};

TEST_F(RefusedOriginTest, NoLoadOfTheOtherShellsChannelOriginLeavesTheWebProcess) {
  recording_proxy shell_side;
  recording_proxy control_side;
  use_proxy(m_shell_data, shell_side.uri().c_str());

  // The shell's view, under the program's policy, which allows the origin for connections.
  ASSERT_TRUE(run_js("controls", "location.assign('/policy.html'); return true;").ok);
  ASSERT_TRUE(pump_until(
      [] { return run_js("controls", "return location.pathname;").value == "\"/policy.html\""; }));
  ASSERT_TRUE(wait_for_page("controls"));
  const auto refused = run_js("controls", k_probe);
  ASSERT_TRUE(refused.ok) << refused.value;
  EXPECT_EQ(boost::json::parse(refused.value), boost::json::parse(R"({
      "fetch": "refused", "noCors": "refused", "post": "refused", "beacon": false,
      "xhr": "refused", "userInfo": "refused", "eventStream": "refused", "upperCase": "refused",
      "https": "refused", "worker": "refused"})"));

  // The same page and loads without the filter: each load goes out.
  unfiltered_view control(control_side.uri());
  ASSERT_TRUE(control.load("quillora://localhost/policy.html"));
  const auto sent = run_js_in(control.view(), k_probe);
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_EQ(boost::json::parse(sent.value).as_object().at("beacon"), true);
  EXPECT_TRUE(pump_until([&] { return control_side.targets() == probe_targets(); }))
      << "the unfiltered view's loads did not all reach its proxy";
  EXPECT_EQ(control_side.targets(), probe_targets());

  // The shell's loads came first; by now any of them that had left would have arrived too.
  pump_pending();
  EXPECT_EQ(shell_side.targets(), std::set<std::string>{});
}

// Without its filter the shell must not start: a filter that cannot be stored is an error with
// WebKit's reason, never a filter that lets everything through.
TEST(ContentFilterBuildTest, AFilterThatCannotBeStoredIsAnError) {
  (void)test_shell();  // GTK and WebKit started
  auto build = content_filter_build::start("/dev/null/content-filters");
  const auto compiled = build->finish(std::chrono::seconds(10));
  ASSERT_FALSE(compiled);
  EXPECT_TRUE(compiled.error().message.starts_with("the content filter could not be compiled: "))
      << compiled.error().message;
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
