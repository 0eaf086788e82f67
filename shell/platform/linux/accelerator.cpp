/*
 * Splits a shortcut text at each '+' from left to right and matches each piece, ignoring case,
 * first as a modifier and then as a key. Modifiers set flags in any order, while the key must come
 * last and is stored under its keysym name. The first piece that fits neither ends the parse
 * without a result.
 */
#include "shell/platform/linux/accelerator.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace quillora::shell::gtk {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Named keys, by the lower-case name the back end may write, to their keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> k_named_keys{{
    {"space", "space"},
    {"tab", "Tab"},
    {"enter", "Return"},
    {"return", "Return"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Prior"},
    {"pagedown", "Next"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
}};

std::optional<std::string> key_name(std::string_view token) {
  if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0])))
    return lower(token);
  const auto name = lower(token);
  // A lone "f" has already returned as a letter, so this takes "f5" or "f12" only with digits
  // after the f.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i])))
        return std::nullopt;
      number = number * 10 + (name[i] - '0');
    }
    // The leading-zero test refuses "f05", which would otherwise count as 5.
    if (number >= 1 && number <= 24 && name[1] != '0')
      return "F" + name.substr(1);
    return std::nullopt;
  }
  for (const auto& [from, to] : k_named_keys) {
    if (name == from)
      return std::string(to);
  }
  return std::nullopt;
}

}  // namespace

std::optional<accelerator> parse_accelerator(std::string_view text) {
  accelerator out;
  bool have_key = false;
  while (!text.empty()) {
    const auto end = text.find('+');
    const auto token = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Refuses an empty piece ("Ctrl++T"), anything after the key ("T+Shift") and a trailing '+'
    // ("Ctrl+").
    if (token.empty() || have_key || (end != std::string_view::npos && text.empty()))
      return std::nullopt;
    const auto name = lower(token);
    // Repeated modifiers are accepted, since setting a flag twice changes nothing.
    if (name == "commandorcontrol" || name == "cmdorctrl" || name == "control" || name == "ctrl") {
      out.control = true;
    } else if (name == "shift") {
      out.shift = true;
    } else if (name == "alt" || name == "option") {
      out.alt = true;
    } else if (name == "super" || name == "meta") {
      out.super = true;
    } else if (auto key = key_name(token)) {
      out.key = std::move(*key);
      have_key = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_key)
    return std::nullopt;
  return out;
}

}  // namespace quillora::shell::gtk
