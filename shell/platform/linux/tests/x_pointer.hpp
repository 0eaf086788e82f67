#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Which top-level window the X server gives the pointer to: the one its clicks go to, input
// shapes taken into account; and the screen as it is shown. Xlib stays inside the .cpp (its
// macros break headers after it).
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

}  // namespace quillora::shell::gtk::testing_support
