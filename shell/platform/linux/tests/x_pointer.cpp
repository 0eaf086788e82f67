#include "shell/platform/linux/tests/x_pointer.hpp"

#include <X11/Xlib.h>

#include <memory>

namespace quillora::shell::gtk::testing_support {
namespace {

struct display_closer {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using display_handle = std::unique_ptr<Display, display_closer>;

// A failed request (a window that went away meanwhile) must not end the test process, which is
// what Xlib's default handler does.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

display_handle open_display() {
  XSetErrorHandler(&ignore_x_error);
  return display_handle(XOpenDisplay(nullptr));
}

}  // namespace

std::optional<x_window_id> toplevel_under_pointer() {
  const auto display = open_display();
  if (!display)
    return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &root_x,
                     &root_y, &x, &y, &mask) ||
      child == 0)
    return std::nullopt;
  return child;
}

std::optional<x_window_id> toplevel_of(x_window_id window) {
  const auto display = open_display();
  if (!display)
    return std::nullopt;
  Window current = window;
  for (;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), current, &root, &parent, &children, &count))
      return std::nullopt;
    if (children != nullptr)
      XFree(children);
    if (parent == root || parent == 0)
      return current;
    current = parent;
  }
}

}  // namespace quillora::shell::gtk::testing_support
