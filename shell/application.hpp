#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

// What a platform shell is built from: the application's fixed description. It names the
// windows the shell creates before the setup hook runs, the pages they load from the shell's own
// local origin, the default window icon, and the two guards the shell enforces for every page:
// the answers of its local origin (which carry the content policy) and the per-window command
// grants. The description is assembled once at start-up and never changes; the shell keeps it
// until it is destroyed.
namespace quillora::shell {

// One window, created at start-up in the order of the description's list.
struct window_description {
  std::string label;  // "overlay", "controls", "audio"
  std::string page;   // path inside the local origin, e.g. "index.html"
  std::string title;
  std::uint32_t width = 0;  // inner size, logical pixels
  std::uint32_t height = 0;
  bool visible = true;  // shown when created
  bool decorations = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = true;
  bool resizable = false;
  bool shadow = false;
  bool focus = true;  // takes the focus when created
};

// A 32-bit RGBA image, rows from the top.
struct rgba_image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The answer to one request of a page to the shell's local origin.
struct origin_answer {
  int status = 200;
  std::string content_type;
  // Extra response headers in order, e.g. "Content-Security-Policy" on pages.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct application_description {
  std::string product_name;  // "Quillora Davadavo"
  std::string identifier;    // "com.quillora.business"; names the persistent web-data folder
  std::vector<window_description> windows;
  rgba_image default_window_icon;
  // Answers a request of a page to the local origin. `path` is the request's path as the web view
  // gave it (query and fragment removed, percent escapes still in place); `origin` is the origin
  // the answer must allow ("Access-Control-Allow-Origin"). Called on the main thread; must not
  // block for long.
  std::function<origin_answer(std::string_view path, std::string_view origin)> serve;
  // Whether the page of window `label` may invoke `command`: one of the program's own commands,
  // or one of the shell's own operations ("plugin:event|listen", "plugin:event|unlisten", ...).
  // Called on the main thread for every request a page sends, before any handler sees it.
  std::function<bool(std::string_view command, std::string_view label)> is_allowed;
};

// Made by the platform module; fails when the platform cannot start (no display, for instance),
// with the platform's text. Call on the thread that will run the shell's loop, before any other
// thread reads the environment: a platform may set variables there for the libraries it starts.
[[nodiscard]] shell_result<std::shared_ptr<desktop_shell>> make_platform_shell(
    application_description description);

}  // namespace quillora::shell
