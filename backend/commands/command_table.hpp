#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The commands a page can call, by name, with the way each is answered: synchronous ones inside
// the dispatcher before it returns, asynchronous ones by a task of their own.
namespace quillora::commands {

enum class command_kind : std::uint8_t { sync, async };

// In the order of k_commands (alphabetical).
enum class command_id : std::uint8_t {
  apply_subtitle_preferences,
  audio_playback_completed,
  begin_auth_login,
  cancel_auth_login,
  cancel_desktop_pairing,
  check_system_audio_permission,
  create_desktop_pairing,
  diagnostic_log,
  get_auth_state,
  get_desktop_auth_state,
  get_entitlements,
  get_overlay_state,
  get_platform_capabilities,
  get_session_state,
  get_tts_status,
  get_usage_state,
  list_system_audio_sources,
  logout_desktop,
  logout_device,
  register_audio_player,
  request_system_audio_permission,
  set_click_through,
  set_controls_mode,
  set_tts_route,
  start_session,
  start_synthetic_capture,
  start_system_audio,
  stop_session,
  stop_synthetic_capture,
  stop_system_audio,
  toggle_status_ui,
  translate_mock,
  tts_stop,
};

inline constexpr std::size_t k_command_count = 33;

struct command_info {
  std::string_view name;
  command_id id;
  command_kind kind;
};

// Every command, indexed by its id.
extern const std::array<command_info, k_command_count> k_commands;

[[nodiscard]] inline const command_info& info(command_id id) noexcept {
  return k_commands[static_cast<std::size_t>(id)];
}

// The command `name` names, compared whole and byte for byte (letter case, blanks and
// punctuation count). Only the names of the same length are compared, so a name of a length no
// command has costs one look-up; nothing is allocated.
[[nodiscard]] std::optional<command_id> find_command(std::string_view name) noexcept;

}  // namespace quillora::commands
