#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

// The content filter that every web view of the GTK shell carries.
//
// The pages' content policy lets them connect to "http://ipc.localhost", the loopback origin
// under which web views of other shells reach their command channel. This shell's channel is its
// script-message handler; nothing of the shell answers at that origin, so a load there would reach
// whatever listens on the machine's port 80 (or 443), and the policy lets fetch, beacons, XHR and
// event streams through. The filter refuses every load whose host is k_refused_host (any scheme,
// port or user information, also with the trailing dot) inside the web process, before any request
// is made: WebKit's content blocker decides on the URL alone, for every kind of load.
namespace quillora::shell::gtk {

inline constexpr std::string_view k_refused_host = "ipc.localhost";

// The content-blocker rule list (WebKit's JSON form) that refuses those loads.
[[nodiscard]] std::string refused_host_rules();

// One compilation of the rule list. WebKit compiles on a work queue of its own and hands the
// result back through the main loop's default context. Main thread only.
class content_filter_build {
 public:
  // Starts compiling; the compiled list is stored in `folder` (made when missing).
  static std::unique_ptr<content_filter_build> start(const std::string& folder);
  ~content_filter_build();
  content_filter_build(const content_filter_build&) = delete;
  content_filter_build& operator=(const content_filter_build&) = delete;

  // Turns the default main context until the compilation ends or `limit` passes. The filter is
  // the caller's reference (webkit_user_content_filter_unref); a compilation that failed or did
  // not end in time is an error with WebKit's text. Once only.
  [[nodiscard]] shell_result<WebKitUserContentFilter*> finish(std::chrono::milliseconds limit);

 private:
  struct state;
  content_filter_build();

  std::shared_ptr<state> m_state;
};

}  // namespace quillora::shell::gtk
