#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gdk/gdk.h>

#include "shell/shell.hpp"

// Global shortcuts as X key grabs on the root window. Main thread only: created, used and
// destroyed there. Each accelerator is grabbed with every combination of the Lock and NumLock
// (Mod2) modifiers, which X counts as part of the state, so a shortcut works whatever the
// lock keys are. A grab another client holds fails with the X server's BadAccess, which is
// returned as an error (and the variants already grabbed are let go again).
//
// Key events reach the shell through a GDK event filter. Auto-repeat is made detectable, so a
// held key repeats its press with no release between; the repeats are dropped, and a held
// shortcut gives one press and, when it is let go, one release.
namespace quillora::shell::gtk {

[[nodiscard]] bool is_x11_display(GdkDisplay* display);

// True for the X event that tells a new work area (the root window's _NET_WORKAREA changed).
[[nodiscard]] bool is_work_area_change(GdkXEvent* xevent);

class x11_shortcuts {
 public:
  // Fails without an X11 display.
  static shell_result<std::unique_ptr<x11_shortcuts>> create(GdkDisplay* display);
  ~x11_shortcuts();
  x11_shortcuts(const x11_shortcuts&) = delete;
  x11_shortcuts& operator=(const x11_shortcuts&) = delete;

  shell_result<void> add(std::string_view accelerator, shortcut_handler handler);
  shell_result<void> remove(std::string_view accelerator);

 private:
  struct grab {
    std::string accelerator;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    std::shared_ptr<shortcut_handler> handler;
    bool down = false;  // pressed, and the release not yet seen
  };

  explicit x11_shortcuts(GdkDisplay* display);
  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  // Grabs or lets go of the key with every lock variant; the X error of the grab, 0 for none.
  int change_grab(const grab& entry, bool take);

  GdkDisplay* m_display;
  std::vector<grab> m_grabs;
};

}  // namespace quillora::shell::gtk
