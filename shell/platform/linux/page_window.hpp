#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "shell/platform/linux/gtk_shell.hpp"

namespace quillora::shell::gtk {

// One window of the shell with its web view. Main thread only, except `index` and the fields of
// the description, which never change.
struct gtk_shell::page_window {
  gtk_shell* shell = nullptr;
  std::size_t index = 0;
  window_description description;
  // The secret the injected script sends with every call. Only frames of the shell's origin are
  // given the script, so a message without it came from some other frame of the view.
  std::string token;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Counts the documents committed in the main frame; listeners and channels belong to one.
  std::uint64_t generation = 0;
  // Event name -> the listener ids the current document registered.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  bool ignore_cursor = false;
  bool mapped_once = false;
  int width = 0;  // the inner size last asked for, logical pixels
  int height = 0;
};

}  // namespace quillora::shell::gtk
