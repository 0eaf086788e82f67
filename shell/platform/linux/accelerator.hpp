#pragma once

#include <optional>
#include <string>
#include <string_view>

// An accelerator as the back end writes it ("CommandOrControl+Shift+T"): modifiers, then one key,
// joined by '+'. The desktop has no Command key, so CommandOrControl (and its short forms) means
// Control, as on Windows.
namespace quillora::shell::gtk {

struct accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // The key's X keysym name: a letter in lower case ("t"), a digit, "F1".."F24", or a named key
  // ("space", "Return", "Escape", "Tab", "Up", ...).
  std::string key;

  friend bool operator==(const accelerator&, const accelerator&) = default;
};

// None for an empty text, an unknown modifier, a missing or unknown key, or two keys.
[[nodiscard]] std::optional<accelerator> parse_accelerator(std::string_view text);

}  // namespace quillora::shell::gtk
