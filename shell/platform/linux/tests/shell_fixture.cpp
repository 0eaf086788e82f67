/*
 * Provides what the GUI tests stand on: a shell with three windows, the pages it serves, the
 * backend that answers them, and helpers that turn the main loop. A page's request passes the
 * grant check and reaches test_backend, which records it before it answers. Nothing here runs the
 * loop for good, so replies, page loads and window events move on only while a test is inside
 * pump_until(), pump_pending() or a helper built on them. The shell and the backend live as long
 * as the process, so recorded requests carry over between tests until clear().
 */
#include "shell/platform/linux/tests/shell_fixture.hpp"

#include <map>
#include <set>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "backend/app_context/content_policy.hpp"

namespace quillora::shell::gtk::testing_support {

namespace {

// Its script comes from a file of its own because the policy served with it allows scripts from
// 'self' only; the inline style is covered by 'unsafe-inline' under style-src.
constexpr std::string_view k_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/page.js"></script></head>
<body style="margin:0;width:100vw;height:100vh;background:transparent"></body></html>
)";

// The test page with an inline script, which a policy without 'unsafe-inline' must not run.
constexpr std::string_view k_inline_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/page.js"></script>
<script>window.inlineRan = true;</script></head><body></body></html>
)";

// Records the clicks a page gets, through the page object, so a test sees which window the
// pointer reached.
constexpr std::string_view k_page_script = R"(
window.received = [];
document.addEventListener("mousedown", () => {
  window.__QUILLORA_IPC__.invoke("echo", { clicked: window.__QUILLORA_IPC__.label });
});
)";

// Fetches the address it is sent and answers "loaded" or "refused".
constexpr std::string_view k_worker_script = R"(
onmessage = (event) => {
  fetch(event.data, {mode: "no-cors"}).then(() => postMessage("loaded"), () => postMessage("refused"));
};
)";

// The transparent comparator std::less<> lets the grant check look up a string_view without
// building a string.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& grants() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> table{
      {"overlay", {"echo", "fail", "unknown", "plugin:event|listen", "plugin:event|unlisten"}},
      {"controls", {"echo", "channel", "later", "plugin:event|listen", "plugin:event|unlisten"}},
      {"audio", {"echo"}},
  };
  return table;
}

// Answers from the constants above, choosing by exact path. `body` only points at a constant until
// the end, where the bytes are copied into the answer.
origin_answer serve_test_page(std::string_view path, std::string_view origin) {
  origin_answer answer;
  // Set before the path is looked at, so the 404 answer carries it too.
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  std::string_view body;
  if (path == "/index.html" || path == "/controls.html" || path == "/audio.html") {
    answer.content_type = "text/html";
    answer.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; script-src 'self'; frame-src * data:; style-src 'self' "
        "'unsafe-inline'");
    body = k_page;
  } else if (path == "/inline.html") {
    // The program's own policy, over a page that also carries an inline script.
    answer.content_type = "text/html";
    answer.headers.emplace_back("Content-Security-Policy", app_context::page_policy_header({}));
    body = k_inline_page;
  } else if (path == "/policy.html") {
    // The test page under the program's own policy.
    answer.content_type = "text/html";
    answer.headers.emplace_back("Content-Security-Policy", app_context::page_policy_header({}));
    body = k_page;
  } else if (path == "/worker.js") {
    answer.content_type = "text/javascript";
    body = k_worker_script;
  } else if (path == "/page.js") {
    answer.content_type = "text/javascript";
    body = k_page_script;
  } else {
    answer.status = 404;
    answer.content_type = "text/plain";
    body = "not found";
  }
  answer.body.assign(body.begin(), body.end());
  return answer;
}

window_description window(std::string label, std::string page, std::string title,
                          std::uint32_t width, std::uint32_t height, bool visible) {
  window_description out;
  out.label = std::move(label);
  out.page = std::move(page);
  out.title = std::move(title);
  out.width = width;
  out.height = height;
  out.visible = visible;
  return out;
}

// Does nothing but keep the timer going. Were it to end the source, a blocking turn of the loop
// could sleep past the deadline, and pump_until() would later remove a source that is gone.
gboolean wake_up(gpointer) {
  return G_SOURCE_CONTINUE;
}

}  // namespace

test_backend& test_backend::get() {
  static test_backend backend;
  return backend;
}

// Returns a copy taken under the lock, so a test can walk it while new requests are being
// recorded.
std::vector<seen_request> test_backend::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

// Threads started by "later" are left alone and may still be answering; call join_workers() first
// when that matters.
void test_backend::clear() {
  std::lock_guard lock(m_mutex);
  m_requests.clear();
  m_channels.clear();
}

std::vector<std::shared_ptr<page_channel>> test_backend::channels() const {
  std::lock_guard lock(m_mutex);
  return m_channels;
}

// Records every request, even one it does not take, and does so before replying: a test that has
// seen the reply will find the request in requests(). False leaves the answer to the shell.
bool test_backend::handle(page_request& request) {
  seen_request seen;
  seen.command = request.command;
  seen.label = request.window_label;
  // A payload that is not JSON is recorded as empty text, and "echo" then answers with that.
  if (const auto* json = std::get_if<json_payload>(&request.payload))
    seen.payload = json->text;
  for (const auto& [name, channel] : request.channels)
    seen.channel_names.push_back(name);
  {
    // The lock is held for this block only. "later" takes it again below, and a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard lock(m_mutex);
    m_requests.push_back(seen);
    if (request.command == "channel") {
      for (const auto& [name, channel] : request.channels)
        m_channels.push_back(channel);
    }
  }
  if (request.command == "echo") {
    (void)request.reply.succeed(seen.payload);
    return true;
  }
  if (request.command == "fail") {
    (void)request.reply.fail(R"({"code":"test_failed","source":"test"})");
    return true;
  }
  if (request.command == "channel") {
    (void)request.reply.succeed("null");
    return true;
  }
  if (request.command == "later") {
    std::lock_guard lock(m_mutex);
    // The reply is moved into the thread and the payload copied, so the worker uses neither
    // `request` nor `seen`, which it may outlive.
    m_workers.emplace_back([reply = std::move(request.reply), payload = seen.payload]() mutable {
      (void)reply.succeed(payload);
    });
    return true;
  }
  return false;
}

// Takes the threads out under the lock and joins them without it, so handle() is not blocked
// meanwhile. A test that uses "later" must call this before the process ends, because destroying a
// std::thread that was not joined terminates the program.
void test_backend::join_workers() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m_mutex);
    workers.swap(m_workers);
  }
  for (auto& worker : workers)
    worker.join();
}

rgba_image test_icon() {
  // Four different pixels, one of them half transparent, so that their order and the order of
  // their channels show.
  return rgba_image{2,
                    2,
                    {0x11, 0x22, 0x33, 0xff, 0x44, 0x55, 0x66, 0x80,  //
                     0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}};
}

application_description test_description() {
  application_description out;
  out.product_name = "Quillora Shell Test";
  out.identifier = "com.quillora.shell-test";
  auto overlay = window("overlay", "index.html", "Quillora Test Overlay", 400, 300, true);
  overlay.transparent = true;
  overlay.always_on_top = true;
  out.windows.push_back(overlay);
  out.windows.push_back(
      window("controls", "controls.html", "Quillora Test Controls", 300, 120, true));
  auto audio = window("audio", "audio.html", "Quillora Test Audio", 200, 100, false);
  audio.resizable = true;
  out.windows.push_back(audio);
  out.default_window_icon = test_icon();
  out.serve = &serve_test_page;
  // A label that is not in the table is refused everything, as is a command missing from its
  // window's set.
  out.is_allowed = [](std::string_view command, std::string_view label) {
    const auto found = grants().find(label);
    return found != grants().end() && found->second.contains(command);
  };
  return out;
}

// Made once, with the request handler set before any caller gets the shell. The handler captures
// nothing and finds the backend itself, so it stays valid after the test that first asked for the
// shell.
std::shared_ptr<gtk_shell> shared_test_shell() {
  static std::shared_ptr<gtk_shell> shell = [] {
    auto made = make_platform_shell(test_description());
    if (!made)
      throw std::runtime_error("the test shell could not be made: " + made.error().message);
    auto shell = std::dynamic_pointer_cast<gtk_shell>(*made);
    shell->set_request_handler(
        [](page_request& request) { return test_backend::get().handle(request); });
    return shell;
  }();
  return shell;
}

gtk_shell& test_shell() {
  return *shared_test_shell();
}

// The condition is checked before the loop is turned and again after each turn, so it may run many
// times and has to bear that. If it holds already, no event is handled at all. The ticker wakes a
// sleeping loop every 20 ms, so without other events the limit is overrun by about one tick; a
// slow handler or condition can add more.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A periodic source, so a blocking iteration comes back to look at the deadline.
  const guint ticker = g_timeout_add(20, &wake_up, nullptr);
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(ticker);
  return reached;
}

// Stops at the first turn that finds nothing ready, so an event still on its way from the X server
// or a web process can be missed; wait for those with pump_until().
void pump_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {}
}

js_result run_js(std::string_view label, std::string_view body) {
  WebKitWebView* view = test_shell().native_view(label);
  if (view == nullptr)
    return {false, "no such window"};
  return run_js_in(view, body);
}

// The call only starts the script; its result arrives through the main loop, which is turned here
// until the callback has run. Values come back as JSON, so a returned string a is "a" with its
// quotes and the number 1 is 1.
js_result run_js_in(WebKitWebView* view, std::string_view body) {
  struct outcome {
    bool done = false;
    js_result result;
  } state;
  const std::string text(body);
  webkit_web_view_call_async_javascript_function(
      view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          // A script that throws or rejects ends here, with the exception's text in place of a
          // value.
          out.result = {false, error != nullptr ? error->message : "no value"};
          if (error != nullptr)
            g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          // A script that returns undefined has no JSON form; the null pointer becomes the bare
          // word undefined, without quotes.
          out.result = {true, json != nullptr ? json : "undefined"};
          g_free(json);
          g_object_unref(value);
        }
        out.done = true;
      },
      &state);
  if (!pump_until([&] { return state.done; }))
    return {false, "the script did not settle"};
  return state.result;
}

bool wait_for_page(std::string_view label) {
  // The first page of a shell waits for the web process to start and the content filter to
  // compile: under ThreadSanitizer on a busy machine that alone has taken more than 20 s.
  return pump_until(
      [&] {
        // Each try turns the loop itself for up to 20 s, and the 60 s are looked at only between
        // tries, so the whole wait can last somewhat longer.
        auto result = run_js(label, "return typeof window.__QUILLORA_IPC__;");
        return result.ok && result.value == "\"object\"";
      },
      std::chrono::seconds(60));
}

// Blocks until the command ends and does not turn the main loop, so events it causes are handled
// only when the caller pumps afterwards. The line is split with shell-like quoting but no shell
// runs it: pipes and variables do not work.
std::optional<std::string> command_output(const std::string& command_line) {
  char* out = nullptr;
  int status = 0;
  GError* error = nullptr;
  if (!g_spawn_command_line_sync(command_line.c_str(), &out, nullptr, &status, &error)) {
    if (error != nullptr)
      g_error_free(error);
    return std::nullopt;
  }
  std::string text = out != nullptr ? out : "";
  g_free(out);
  // Starting the command is not enough: one that exits with a code other than 0 gives none, even
  // if it printed something.
  if (!g_spawn_check_wait_status(status, nullptr))
    return std::nullopt;
  return text;
}

}  // namespace quillora::shell::gtk::testing_support
