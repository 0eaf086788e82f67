#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Which top-level window the X server gives the pointer to: the one its clicks go to, input
// shapes taken into account; the screen as it is shown; and what became of a window, in order.
// Xlib stays inside the .cpp (its macros break headers after it).
namespace quillora::shell::gtk::testing_support {

// Window ids as the X tools print them (decimal or 0x hex).
using x_window_id = std::uint64_t;

// The child of the root window under the pointer, on a connection of its own to $DISPLAY; none
// when the display cannot be opened or the pointer is over the bare root.
[[nodiscard]] std::optional<x_window_id> toplevel_under_pointer();
// The child of the root window that holds `window`: the window itself, or its frame under a
// reparenting window manager; none when the window does not exist.
[[nodiscard]] std::optional<x_window_id> toplevel_of(x_window_id window);

// The root window's pixels, row by row, each as 0xRRGGBB. Under a compositor these are what it
// drew, translucent windows blended over what lies beneath them.
struct screen_pixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> rgb;

  [[nodiscard]] std::uint32_t at(std::int32_t x, std::int32_t y) const {
    return rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)];
  }
};
// None when the display cannot be opened or the image cannot be read.
[[nodiscard]] std::optional<screen_pixels> capture_screen();

// What the X server tells its clients of one window from the construction on, in order: its
// size as it was then, each later size ("720x72"), and each time it was mapped ("mapped") or
// unmapped ("unmapped"). A size that a page asks for and takes back at once lasts too short for
// a poll of the window's geometry to see; the server's notifications of it wait, in order, on a
// connection of this watch's own until read. A size repeated (a window manager confirms each
// change with a notification of its own) counts once. Read when asked, on the caller's thread;
// no thread of its own.
class window_changes {
 public:
  explicit window_changes(x_window_id window);
  ~window_changes();
  window_changes(const window_changes&) = delete;
  window_changes& operator=(const window_changes&) = delete;

  // False when the display could not be opened or the window did not exist: nothing is seen.
  [[nodiscard]] bool watching() const;
  // Every change so far, oldest first.
  const std::vector<std::string>& seen();

 private:
  struct connection;
  void add(std::string change);

  std::unique_ptr<connection> m_connection;
  std::vector<std::string> m_seen;
  std::string m_last_size;
};

}  // namespace quillora::shell::gtk::testing_support
