/*
 * Turns accelerator text into key grabs on the X root window, and the key events those grabs bring
 * back into handler calls. add() parses the text, resolves keycode and modifiers, takes the grabs
 * and only then stores the entry, so m_grabs holds only shortcuts the server accepted. on_event()
 * finds an entry by keycode and pairs its press with its release through the `down` flag. remove()
 * and the destructor release keys through the same change_grab() that took them.
 */
#include "shell/platform/linux/x11_shortcuts.hpp"

#include <array>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "shell/platform/linux/accelerator.hpp"
#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/guarded_call.hpp"

namespace quillora::shell::gtk {

namespace {

// X compares a grab's modifiers exactly, so each shortcut needs one grab per variant:
// Control+Shift is 4 | 1 = 5 and is grabbed as 5, 7, 21 and 23.
constexpr std::array<unsigned, 4> k_lock_variants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Drops the Lock, Mod2 and pointer-button bits before a press is compared: state 23 becomes 5
// again and matches Control+Shift.
constexpr unsigned k_relevant_modifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

Display* xdisplay_of(GdkDisplay* display) {
  return gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display));
}

}  // namespace

bool is_x11_display(GdkDisplay* display) {
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

bool is_work_area_change(GdkXEvent* xevent) {
  const auto& event = *static_cast<XEvent*>(xevent);
  if (event.type != PropertyNotify)
    return false;
  return event.xproperty.atom ==
         gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "_NET_WORKAREA");
}

shell_result<std::unique_ptr<x11_shortcuts>> x11_shortcuts::create(GdkDisplay* display) {
  // The other methods cast this display to the X11 type through xdisplay_of(), so the test has to
  // come before construction.
  if (!is_x11_display(display))
    return shell_error{"global shortcuts need an X11 display"};
  return std::unique_ptr<x11_shortcuts>(new x11_shortcuts(display));
}

x11_shortcuts::x11_shortcuts(GdkDisplay* display) : m_display(display) {
  Bool supported = False;
  XkbSetDetectableAutoRepeat(xdisplay_of(m_display), True, &supported);
  // A null window makes GDK pass the events of all windows. The filter keeps a bare `this`, so the
  // object must stay at one address until the destructor removes the filter, which GDK finds by
  // the same function and pointer.
  gdk_window_add_filter(nullptr, &x11_shortcuts::on_event, this);
}

x11_shortcuts::~x11_shortcuts() {
  gdk_window_remove_filter(nullptr, &x11_shortcuts::on_event, this);
  for (const auto& entry : m_grabs)
    (void)change_grab(entry, false);
}

int x11_shortcuts::change_grab(const grab& entry, bool take) {
  auto* xdisplay = xdisplay_of(m_display);
  const auto root = DefaultRootWindow(xdisplay);
  // GDK's error trap is XSetErrorHandler and XSync underneath; it keeps GDK's own handler in
  // place for everything else.
  gdk_x11_display_error_trap_push(m_display);
  for (const auto variant : k_lock_variants) {
    if (take)
      XGrabKey(xdisplay, static_cast<int>(entry.keycode), entry.modifiers | variant, root, False,
               GrabModeAsync, GrabModeAsync);
    else
      XUngrabKey(xdisplay, static_cast<int>(entry.keycode), entry.modifiers | variant, root);
  }
  // Grab requests are asynchronous; the pop syncs with the server, so a refusal is known before
  // this returns.
  return gdk_x11_display_error_trap_pop(m_display);
}

shell_result<void> x11_shortcuts::add(std::string_view text, shortcut_handler handler) {
  const auto parsed = parse_accelerator(text);
  if (!parsed)
    return shell_error{concat({"the accelerator ", text, " cannot be parsed"})};
  for (const auto& entry : m_grabs) {
    if (entry.accelerator == text)
      return shell_error{concat({"the shortcut ", text, " is already registered"})};
  }
  auto* xdisplay = xdisplay_of(m_display);
  const auto keysym = XStringToKeysym(parsed->key.c_str());
  // 0 is never a valid keycode, so it can stand for both an unknown key name and a key this
  // keyboard lacks.
  const auto keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay, keysym);
  if (keycode == 0)
    return shell_error{concat({"the key of ", text, " is not on this keyboard"})};
  grab entry;
  entry.accelerator = std::string(text);
  entry.keycode = keycode;
  entry.modifiers = (parsed->control ? ControlMask : 0u) | (parsed->shift ? ShiftMask : 0u) |
                    (parsed->alt ? Mod1Mask : 0u) | (parsed->super ? Mod4Mask : 0u);
  entry.handler = std::make_shared<shortcut_handler>(std::move(handler));
  if (const int error = change_grab(entry, true); error != 0) {
    (void)change_grab(entry, false);
    if (error == BadAccess)
      return shell_error{concat({"the shortcut ", text, " is held by another program"})};
    return shell_error{concat({"the X server refused the shortcut ", text})};
  }
  m_grabs.push_back(std::move(entry));
  return {};
}

shell_result<void> x11_shortcuts::remove(std::string_view text) {
  for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it) {
    if (it->accelerator == text) {
      (void)change_grab(*it, false);
      m_grabs.erase(it);
      return {};
    }
  }
  return shell_error{concat({"the shortcut ", text, " is not registered"})};
}

GdkFilterReturn x11_shortcuts::on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto& self = *static_cast<x11_shortcuts*>(data);
  const auto& event = *static_cast<XEvent*>(xevent);
  if (event.type != KeyPress && event.type != KeyRelease)
    return GDK_FILTER_CONTINUE;
  const auto& key = event.xkey;
  // The grabs are made with owner_events False, so their events name the root window; key events
  // for other windows pass on untouched.
  if (key.window != DefaultRootWindow(xdisplay_of(self.m_display)))
    return GDK_FILTER_CONTINUE;
  const bool press = event.type == KeyPress;
  for (auto& entry : self.m_grabs) {
    if (entry.keycode != key.keycode)
      continue;
    // The release comes with the modifiers of that moment, often none (they were let go first),
    // so a release belongs to the shortcut whose press came before it.
    if (press ? (key.state & k_relevant_modifiers) != entry.modifiers : !entry.down)
      continue;
    // A press while the shortcut is down is the key's auto-repeat: one hold, one press.
    if (press && entry.down)
      return GDK_FILTER_REMOVE;
    // Set before the handler runs, because a handler that adds or removes shortcuts can invalidate
    // `entry`; after the call the loop is left without touching it.
    entry.down = press;
    // Held by a share: the handler may unregister its own shortcut while it runs.
    const auto handler = entry.handler;
    const auto accelerator = entry.accelerator;
    const auto state = press ? shortcut_state::pressed : shortcut_state::released;
    if (*handler)
      run_guarded("a shortcut handler", [&] { (*handler)(accelerator, state); });
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace quillora::shell::gtk
