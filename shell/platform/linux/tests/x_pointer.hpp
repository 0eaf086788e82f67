#pragma once

#include <cstdint>
#include <optional>

// Which top-level window the X server gives the pointer to: the one its clicks go to, input
// shapes taken into account. Xlib stays inside the .cpp (its macros break headers after it).
namespace quillora::shell::gtk::testing_support {

// Window ids as the X tools print them (decimal or 0x hex).
using x_window_id = std::uint64_t;

// The child of the root window under the pointer, on a connection of its own to $DISPLAY; none
// when the display cannot be opened or the pointer is over the bare root.
[[nodiscard]] std::optional<x_window_id> toplevel_under_pointer();
// The child of the root window that holds `window`: the window itself, or its frame under a
// reparenting window manager; none when the window does not exist.
[[nodiscard]] std::optional<x_window_id> toplevel_of(x_window_id window);

}  // namespace quillora::shell::gtk::testing_support
