/*
 * Decides a call by intersecting two bit sets: `label_bit` turns the window's label into one bit,
 * `granted_windows` turns the identifier into the windows that may use it, and `is_allowed` grants
 * the call when they share a bit. The program's commands take their windows from a switch, the
 * shell's operations from two name lists. Unknown labels and identifiers become the empty set, so
 * they are refused.
 */
#include "backend/app_context/grants.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "backend/commands/command_table.hpp"
#include "backend/events/page_names.hpp"

namespace quillora::app_context {

namespace {

// Bit per window label.
enum window_bits : std::uint8_t {
  // Each window has its own power of two, so sets combine with `|`; zero shares no bit with any
  // set.
  k_no_window = 0,
  k_overlay = 1,
  k_controls = 2,
  k_audio = 4,
};

std::uint8_t label_bit(std::string_view label) noexcept {
  if (label == events::k_overlay_label)
    return k_overlay;
  if (label == events::k_controls_label)
    return k_controls;
  if (label == events::k_audio_label)
    return k_audio;
  return k_no_window;
}

// Each command's window. No default case: a new command does not compile until it has a grant.
constexpr std::uint8_t command_windows(commands::command_id id) noexcept {
  using enum commands::command_id;
  switch (id) {
    case get_overlay_state:
      return k_overlay;
    case audio_playback_completed:
    case register_audio_player:
      return k_audio;
    // Changed only by the tray menu and the shortcuts, never by a page.
    case set_click_through:
    case toggle_status_ui:
      return k_no_window;
    case apply_subtitle_preferences:
    case begin_auth_login:
    case cancel_auth_login:
    case cancel_desktop_pairing:
    case check_system_audio_permission:
    case create_desktop_pairing:
    case diagnostic_log:
    case get_auth_state:
    case get_desktop_auth_state:
    case get_entitlements:
    case get_platform_capabilities:
    case get_session_state:
    case get_tts_status:
    case get_usage_state:
    case list_system_audio_sources:
    case logout_desktop:
    case logout_device:
    case request_system_audio_permission:
    case set_controls_mode:
    case set_tts_route:
    case start_session:
    case start_synthetic_capture:
    case start_system_audio:
    case stop_session:
    case stop_synthetic_capture:
    case stop_system_audio:
    case translate_mock:
    case tts_stop:
      return k_controls;
  }
  // Reached only by an id outside the cases above, which is refused like a command without a
  // window.
  return k_no_window;
}

constexpr std::string_view k_event_prefix = "plugin:event|";
constexpr std::string_view k_window_prefix = "plugin:window|";

// Subscribing and ending a subscription; sending events from a page is not granted.
constexpr std::array<std::string_view, 2> k_event_operations{"listen", "unlisten"};

// The window queries every page may make; nothing that changes a window.
constexpr std::array<std::string_view, 28> k_window_queries{
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::uint8_t granted_windows(std::string_view identifier) noexcept {
  // An identifier that names a command is settled here, even when its set is empty; the shell
  // prefixes are not tried for it.
  if (const auto id = commands::find_command(identifier))
    return command_windows(*id);
  // The rest after the prefix must equal a listed name as a whole: "plugin:event|listen" passes,
  // "plugin:event|listen_all" does not. The audio window gets no event operations.
  if (identifier.starts_with(k_event_prefix) &&
      contains(k_event_operations, identifier.substr(k_event_prefix.size())))
    return k_controls | k_overlay;
  if (identifier.starts_with(k_window_prefix) &&
      contains(k_window_queries, identifier.substr(k_window_prefix.size())))
    return k_controls | k_overlay | k_audio;
  return k_no_window;
}

}  // namespace

bool is_allowed(std::string_view identifier, std::string_view label) noexcept {
  const auto window = label_bit(label);
  // For "plugin:event|listen" the granted set is 2 | 1 = 3: the controls bit gives 3 & 2 = 2 and
  // is allowed, the audio bit gives 3 & 4 = 0 and is refused.
  return window != k_no_window && (granted_windows(identifier) & window) != 0;
}

}  // namespace quillora::app_context
