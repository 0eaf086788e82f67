/*
 * Asks the X server directly, through Xlib, what is on the screen, which top-level window is under
 * the pointer or holds a given window, and what happens to one window over time. The free
 * functions each open a connection of their own and close it on return; window ids belong to the
 * server, so they mean the same on every connection. window_changes keeps its connection open for
 * its whole life, because the event selection and the queue of unread events belong to it.
 * Failures show as empty results, since X errors are ignored.
 */
#include "shell/platform/linux/tests/x_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <memory>
#include <string>
#include <utility>

namespace quillora::shell::gtk::testing_support {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a display that failed to open never
// reaches XCloseDisplay.
struct display_closer {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using display_handle = std::unique_ptr<Display, display_closer>;

// A failed request (a window that went away meanwhile) must not end the test process, which is
// what Xlib's default handler does.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// Xlib keeps one error handler for the whole process, so this one covers every connection in it,
// not just the one opened here.
display_handle open_display() {
  XSetErrorHandler(&ignore_x_error);
  return display_handle(XOpenDisplay(nullptr));
}

struct image_destroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// One channel of a pixel as 0 to 255, whatever the width of its mask.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
  // An empty mask would make the shift below as wide as the type and the divisor zero.
  if (mask == 0)
    return 0;
  // Both are shifted down to bit 0, then scaled. With mask 0xf800 the shift is 11 and top is 31,
  // so a value of 16 gives 16 * 255 / 31 = 131. An 8-bit mask has top 255 and leaves the value as
  // it is.
  const auto value = (pixel & mask) >> std::countr_zero(mask);
  const auto top = mask >> std::countr_zero(mask);
  return static_cast<std::uint32_t>(value * 255 / top);
}

}  // namespace

std::optional<screen_pixels> capture_screen() {
  const auto display = open_display();
  if (!display)
    return std::nullopt;
  const Window root = DefaultRootWindow(display.get());
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display.get(), root, &attributes))
    return std::nullopt;
  const std::unique_ptr<XImage, image_destroyer> image(
      XGetImage(display.get(), root, 0, 0, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap));
  if (!image)
    return std::nullopt;
  screen_pixels out;
  out.width = attributes.width;
  out.height = attributes.height;
  out.rgb.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  // Rows outside, columns inside: pixel (x, y) lands at y * width + x, where screen_pixels::at()
  // looks for it.
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      out.rgb.push_back(channel(pixel, image->red_mask) << 16 |
                        channel(pixel, image->green_mask) << 8 | channel(pixel, image->blue_mask));
    }
  }
  return out;
}

std::optional<x_window_id> toplevel_under_pointer() {
  const auto display = open_display();
  if (!display)
    return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // The call also answers False when the pointer is on another screen than this root.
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
  // Climbs one parent at a time. For a client inside a frame, the first pass finds the frame as
  // parent and the second finds the root, so the frame is returned. The root itself has parent 0
  // and is returned as it is.
  for (;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), current, &root, &parent, &children, &count))
      return std::nullopt;
    // Xlib allocates the list on every pass, wanted or not.
    if (children != nullptr)
      XFree(children);
    if (parent == root || parent == 0)
      return current;
    current = parent;
  }
}

struct window_changes::connection {
  display_handle display;
  Window window = 0;
};

window_changes::window_changes(x_window_id window)
    : m_connection(std::make_unique<connection>(connection{open_display(), window})) {
  Display* display = m_connection->display.get();
  if (display == nullptr)
    return;
  // Selected before the size is read, and the selection made effective by the round trip: no
  // change after the first size can pass unseen.
  XSelectInput(display, m_connection->window, StructureNotifyMask);
  XSync(display, False);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, m_connection->window, &attributes)) {
    // A null display is the one mark of a failed watch: watching() and seen() both test it.
    m_connection->display.reset();
    return;
  }
  // Goes through add() so that m_last_size is set and a later notification of this same size is
  // dropped.
  add(std::to_string(attributes.width) + "x" + std::to_string(attributes.height));
}

// Defined here, where connection is a complete type, as unique_ptr needs to delete it.
window_changes::~window_changes() = default;

bool window_changes::watching() const {
  return m_connection->display != nullptr;
}

const std::vector<std::string>& window_changes::seen() {
  Display* display = m_connection->display.get();
  if (display == nullptr)
    return m_seen;
  // The round trip takes in every notification the server sent before it.
  XSync(display, False);
  // XNextEvent blocks on an empty queue, so XPending is asked first each time.
  while (XPending(display) > 0) {
    XEvent event{};
    XNextEvent(display, &event);
    // A mere move arrives as ConfigureNotify too; its size is the last one seen, so add() drops
    // it.
    if (event.type == ConfigureNotify && event.xconfigure.window == m_connection->window)
      add(std::to_string(event.xconfigure.width) + "x" + std::to_string(event.xconfigure.height));
    else if (event.type == MapNotify && event.xmap.window == m_connection->window)
      add("mapped");
    else if (event.type == UnmapNotify && event.xunmap.window == m_connection->window)
      add("unmapped");
  }
  return m_seen;
}

// Only sizes are compared, and with the last size, not the last entry: 300x120, mapped, 300x120
// keeps two entries, while 300x120, 720x72, 300x120 keeps all three.
void window_changes::add(std::string change) {
  const bool size = change != "mapped" && change != "unmapped";
  if (size) {
    if (change == m_last_size)
      return;
    m_last_size = change;
  }
  m_seen.push_back(std::move(change));
}

}  // namespace quillora::shell::gtk::testing_support
