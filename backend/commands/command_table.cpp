/*
 * Holds the command table and looks names up in it through an index by name length, both worked
 * out at compile time. A look-up picks the group of ids whose names have the wanted length, then
 * compares those names with the text. The index stores ids, not rows, so an id must equal its
 * row's position; static assertions stop the build when that or the length limit is broken.
 */
#include "backend/commands/command_table.hpp"

#include <algorithm>
#include <utility>

namespace quillora::commands {

namespace {

using enum command_id;
using enum command_kind;

constexpr std::array<command_info, k_command_count> k_table{{
    {"apply_subtitle_preferences", apply_subtitle_preferences, sync},
    {"audio_playback_completed", audio_playback_completed, async},
    {"begin_auth_login", begin_auth_login, async},
    {"cancel_auth_login", cancel_auth_login, async},
    {"cancel_desktop_pairing", cancel_desktop_pairing, async},
    {"check_system_audio_permission", check_system_audio_permission, async},
    {"create_desktop_pairing", create_desktop_pairing, async},
    {"diagnostic_log", diagnostic_log, sync},
    {"get_auth_state", get_auth_state, async},
    {"get_desktop_auth_state", get_desktop_auth_state, async},
    {"get_entitlements", get_entitlements, async},
    {"get_overlay_state", get_overlay_state, async},
    {"get_platform_capabilities", get_platform_capabilities, sync},
    {"get_session_state", get_session_state, async},
    {"get_tts_status", get_tts_status, async},
    {"get_usage_state", get_usage_state, async},
    {"list_system_audio_sources", list_system_audio_sources, async},
    {"logout_desktop", logout_desktop, async},
    {"logout_device", logout_device, async},
    {"register_audio_player", register_audio_player, async},
    {"request_system_audio_permission", request_system_audio_permission, async},
    {"set_click_through", set_click_through, async},
    {"set_controls_mode", set_controls_mode, sync},
    {"set_tts_route", set_tts_route, async},
    {"start_session", start_session, async},
    {"start_synthetic_capture", start_synthetic_capture, async},
    {"start_system_audio", start_system_audio, async},
    {"stop_session", stop_session, async},
    {"stop_synthetic_capture", stop_synthetic_capture, async},
    {"stop_system_audio", stop_system_audio, async},
    {"toggle_status_ui", toggle_status_ui, async},
    {"translate_mock", translate_mock, sync},
    {"tts_stop", tts_stop, async},
}};

// The look-up here and info() use an id as an array index, so a row out of place would answer for
// another command. A row left out at the end fails too: it is zero-initialised, and its id 0 is
// not its position.
constexpr bool ids_follow_the_order() {
  for (std::size_t i = 0; i < k_table.size(); ++i) {
    if (static_cast<std::size_t>(k_table[i].id) != i)
      return false;
  }
  return true;
}
static_assert(ids_follow_the_order(), "k_table must list the commands in the order of their ids");

// The length of "request_system_audio_permission"; a longer command name needs a larger value
// here.
constexpr std::size_t k_longest_name = 31;

// The ids of the commands grouped by name length: for each length, where its group begins in
// k_by_length and how many it holds.
struct length_index {
  std::array<command_id, k_command_count> by_length{};
  std::array<std::pair<std::uint8_t, std::uint8_t>, k_longest_name + 1> groups{};
};

// Goes over the table once per length and appends the matching ids, so groups lie one after
// another and keep table order inside. The one name of 8 bytes gives groups[8] = {0, 1}, the one
// of 12 gives {1, 1}, and the three of 13 give {2, 3}; a length without names gets a count of 0.
constexpr length_index make_length_index() {
  length_index index;
  std::size_t next = 0;
  for (std::size_t length = 0; length <= k_longest_name; ++length) {
    const auto begin = next;
    for (const auto& command : k_table) {
      if (command.name.size() == length)
        index.by_length[next++] = command.id;
    }
    index.groups[length] = {static_cast<std::uint8_t>(begin),
                            static_cast<std::uint8_t>(next - begin)};
  }
  return index;
}

constexpr length_index k_index = make_length_index();
// The last group's end is the number of ids placed. A name longer than the limit would never be
// placed, leaving the sum below the command count.
static_assert(k_index.groups[k_longest_name].first + k_index.groups[k_longest_name].second ==
                  k_command_count,
              "every command name is at most k_longest_name bytes long");

}  // namespace

// Copied from a constexpr table, so it is filled before any dynamic initialisation runs.
const std::array<command_info, k_command_count> k_commands = k_table;

std::optional<command_id> find_command(std::string_view name) noexcept {
  if (name.size() > k_longest_name)
    return std::nullopt;
  // In range after the size check, as there is a group for every length from 0; an empty name
  // finds a count of 0 and matches nothing.
  const auto [begin, count] = k_index.groups[name.size()];
  for (std::size_t i = begin; i < std::size_t{begin} + count; ++i) {
    const command_id id = k_index.by_length[i];
    if (k_table[static_cast<std::size_t>(id)].name == name)
      return id;
  }
  return std::nullopt;
}

}  // namespace quillora::commands
