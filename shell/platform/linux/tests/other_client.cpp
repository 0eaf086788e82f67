/*
 * Holds a separate X connection and tries key grabs on it, turning the server's late error report
 * into a plain true or false through g_last_error.
 */
#include "shell/platform/linux/tests/other_client.hpp"

#include <stdexcept>

#include <X11/Xlib.h>

namespace quillora::shell::gtk::testing_support {

namespace {
int g_last_error = 0;
// Returning lets the test go on; Xlib's default handler would end the process.
int remember_error(Display*, XErrorEvent* event) {
  g_last_error = event->error_code;
  return 0;
}
}  // namespace

struct other_client::connection {
  Display* display = nullptr;
};

other_client::other_client() : m_connection(std::make_unique<connection>()) {
  m_connection->display = XOpenDisplay(nullptr);
  if (m_connection->display == nullptr)
    throw std::runtime_error("the second X client could not connect");
}

other_client::~other_client() {
  XCloseDisplay(m_connection->display);
}

bool other_client::grab_control_shift(const std::string& key) {
  auto* display = m_connection->display;
  const auto keycode = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
  g_last_error = 0;
  auto* previous = XSetErrorHandler(&remember_error);
  XGrabKey(display, keycode, ControlMask | ShiftMask, DefaultRootWindow(display), False,
           GrabModeAsync, GrabModeAsync);
  // XGrabKey only queues its request. A refusal, such as BadAccess for a combination already
  // grabbed, arrives during this sync, so the handler is restored only afterwards.
  XSync(display, False);
  XSetErrorHandler(previous);
  return g_last_error == 0;
}

}  // namespace quillora::shell::gtk::testing_support
