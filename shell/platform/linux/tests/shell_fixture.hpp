#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/application.hpp"
#include "shell/platform/linux/gtk_shell.hpp"

// The shell the GUI suites share: GTK allows one display connection per process and the shell
// is one per process, so every test of a binary works with the same three windows. The main
// loop is not run(); the tests turn it themselves while they wait for an event.
namespace quillora::shell::gtk::testing_support {

// What the test's request handler saw, in order.
struct seen_request {
  std::string command;
  std::string label;
  std::string payload;
  std::vector<std::string> channel_names;
};

// Replies of the test's request handler, by command:
//   "echo"    succeeds with the payload text as it came
//   "fail"    fails with the AppError-like object {"code":"test_failed","source":"test"}
//   "channel" keeps the channels of the request (see channels()) and succeeds with null
//   "later"   answers with the payload text from a thread of its own (see join_workers())
//   any other is not taken (the shell answers "not found")
// Grants: "overlay" may call echo, fail, unknown and the two event operations; "controls" echo,
// channel, later and the event operations; "audio" only echo. "forbidden" is granted to no window.
class test_backend {
 public:
  static test_backend& get();
  [[nodiscard]] std::vector<seen_request> requests() const;
  void clear();
  [[nodiscard]] std::vector<std::shared_ptr<page_channel>> channels() const;
  bool handle(page_request& request);
  // Waits for the threads that "later" started.
  void join_workers();

 private:
  mutable std::mutex m_mutex;
  std::vector<seen_request> m_requests;                   // guarded by m_mutex
  std::vector<std::shared_ptr<page_channel>> m_channels;  // guarded by m_mutex
  std::vector<std::thread> m_workers;                     // guarded by m_mutex
};

// The description of the test windows: "overlay" 400x300 (transparent, on top), "controls"
// 300x120 and "audio" 200x100 (hidden), served from small test pages: "/policy.html" is one
// under the program's own content policy, "/worker.js" a worker that fetches the address it is
// sent. The windows' icon is test_icon().
[[nodiscard]] application_description test_description();
// 2 x 2 pixels.
[[nodiscard]] rgba_image test_icon();

// The shared shell, made on first use (with the handler of test_backend).
[[nodiscard]] gtk_shell& test_shell();
[[nodiscard]] std::shared_ptr<gtk_shell> shared_test_shell();

// Turns the main loop until `done` or the (generous) limit; returns done().
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
// Turns the main loop for what is ready now.
void pump_pending();

struct js_result {
  bool ok = false;
  std::string value;  // JSON of the value, or the exception's text
};
// Runs `body` as an async function in the window's main frame and waits for it to settle.
js_result run_js(std::string_view label, std::string_view body);
// The same in any web view's main frame.
js_result run_js_in(WebKitWebView* view, std::string_view body);
// Waits until the window's page has the page object.
bool wait_for_page(std::string_view label);

// The output of a command line (for xwininfo, xprop, xdotool); none when it failed.
std::optional<std::string> command_output(const std::string& command_line);

}  // namespace quillora::shell::gtk::testing_support
