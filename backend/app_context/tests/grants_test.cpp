/*
 * Pins down which window may call which operation, as decided by is_allowed from an identifier and
 * a window label. Application commands are checked against a full matrix that is itself compared
 * with the command table, so a new command cannot be added without deciding its grants here. The
 * shell's own operations, named "plugin:" plus a family and an operation, are checked by lists of
 * allowed and refused names. The remaining tests show that both arguments are matched exactly and
 * that whatever is not granted is refused.
 */
#include "backend/app_context/grants.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "backend/commands/command_table.hpp"

namespace quillora::app_context {
namespace {

using namespace std::string_view_literals;

// The labels of the three windows. Tests that expect one answer for all pages loop over these.
constexpr std::string_view k_labels[] = {"overlay", "controls", "audio"};

// The expected answer for one command from each window. A row that is false throughout, such as
// set_click_through, is a command that exists but that no page may call.
struct grant_row {
  std::string_view command;
  bool overlay;
  bool controls;
  bool audio;
};

// Every command against the three windows.
constexpr grant_row k_matrix[] = {
    {"apply_subtitle_preferences", false, true, false},
    {"audio_playback_completed", false, false, true},
    {"begin_auth_login", false, true, false},
    {"cancel_auth_login", false, true, false},
    {"cancel_desktop_pairing", false, true, false},
    {"check_system_audio_permission", false, true, false},
    {"create_desktop_pairing", false, true, false},
    {"diagnostic_log", false, true, false},
    {"get_auth_state", false, true, false},
    {"get_desktop_auth_state", false, true, false},
    {"get_entitlements", false, true, false},
    {"get_overlay_state", true, false, false},
    {"get_platform_capabilities", false, true, false},
    {"get_session_state", false, true, false},
    {"get_tts_status", false, true, false},
    {"get_usage_state", false, true, false},
    {"list_system_audio_sources", false, true, false},
    {"logout_desktop", false, true, false},
    {"logout_device", false, true, false},
    {"register_audio_player", false, false, true},
    {"request_system_audio_permission", false, true, false},
    {"set_click_through", false, false, false},
    {"set_controls_mode", false, true, false},
    {"set_tts_route", false, true, false},
    {"start_session", false, true, false},
    {"start_synthetic_capture", false, true, false},
    {"start_system_audio", false, true, false},
    {"stop_session", false, true, false},
    {"stop_synthetic_capture", false, true, false},
    {"stop_system_audio", false, true, false},
    {"toggle_status_ui", false, false, false},
    {"translate_mock", false, true, false},
    {"tts_stop", false, true, false},
};

TEST(GrantsTest, EachCommandIsGrantedToItsWindowOnly) {
  for (const auto& row : k_matrix) {
    SCOPED_TRACE(row.command);
    // Refusals are checked as strictly as grants: a command opened to a second window by mistake
    // fails on that window's line.
    EXPECT_EQ(is_allowed(row.command, "overlay"), row.overlay);
    EXPECT_EQ(is_allowed(row.command, "controls"), row.controls);
    EXPECT_EQ(is_allowed(row.command, "audio"), row.audio);
  }
}

// Compares the two sets of names in both directions. The loop finds commands without a row; the
// size check then finds rows whose command no longer exists, since those would make the matrix
// larger than the table.
TEST(GrantsTest, TheMatrixCoversEveryCommandOfTheTable) {
  std::set<std::string_view> in_matrix;
  for (const auto& row : k_matrix)
    in_matrix.insert(row.command);
  // A command added to the table fails here by name until it gets a row in k_matrix.
  for (const auto& command : commands::k_commands)
    EXPECT_TRUE(in_matrix.contains(command.name)) << command.name;
  EXPECT_EQ(in_matrix.size(), commands::k_commands.size());
}

TEST(GrantsTest, NearMissesAreRefused) {
  // Variations on names that are granted somewhere: other case, added spaces, a dash for the
  // underscore, one letter short or long, a trailing newline or NUL. The sv suffix keeps that NUL,
  // which a plain literal would lose. The plugin forms vary the separators, leave the operation
  // empty or append a further part, so matching by prefix would let some of them through.
  const std::string_view identifiers[] = {"TTS_STOP",
                                          "Tts_stop",
                                          "tts_stop ",
                                          " tts_stop",
                                          "tts-stop",
                                          "tts_sto",
                                          "tts_stopp",
                                          "get_overlay_state\n",
                                          "diagnostic_log\0"sv,
                                          "",
                                          "allow-tts-stop",
                                          "plugin:event|Listen",
                                          "plugin:event|listen ",
                                          "plugin:event|",
                                          "plugin:event",
                                          "plugin:window|",
                                          "plugin:window|INNER_SIZE",
                                          "plugin:window|inner_size|x",
                                          "plugin:window:inner_size",
                                          "core:window:default",
                                          "plugin:event|listen|controls"};
  for (const auto identifier : identifiers) {
    // Tried from all three windows, so that a refusal cannot come merely from asking with the
    // wrong label.
    for (const auto label : k_labels)
      EXPECT_FALSE(is_allowed(identifier, label)) << identifier << " from " << label;
  }
  // Labels compare exactly as well.
  for (const std::string_view label :
       {""sv, "Controls"sv, "controls "sv, "main"sv, "overlay\0"sv}) {
    // tts_stop is granted to "controls", so "Controls" and "controls " are refused for the label
    // alone.
    EXPECT_FALSE(is_allowed("tts_stop", label)) << label;
    // The title query is open to all three windows, yet an unknown label does not get it: such
    // operations are granted to known windows, not to any caller.
    EXPECT_FALSE(is_allowed("plugin:window|title", label)) << label;
  }
}

// Both halves of a subscription go together; a page that may listen must also be able to unlisten.
// The audio window gets neither and has only its own two commands and the window queries.
TEST(GrantsTest, EventSubscriptionIsRefusedToTheAudioPage) {
  for (const std::string_view operation : {"plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_TRUE(is_allowed(operation, "overlay"));
    EXPECT_TRUE(is_allowed(operation, "controls"));
    EXPECT_FALSE(is_allowed(operation, "audio"));
  }
}

TEST(GrantsTest, WindowQueriesAreAllowedFromEveryPage) {
  // Each name is joined to "plugin:window|" before the check. The last one is allowed although
  // "plugin:window|toggle_maximize" is refused in the next test, so the operation name has to
  // match in full.
  const std::string_view queries[] = {"get_all_windows",    "scale_factor",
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
                                      "scene_identifier",   "internal_toggle_maximize"};
  for (const auto query : queries) {
    std::string identifier = "plugin:window|";
    identifier += query;
    for (const auto label : k_labels)
      EXPECT_TRUE(is_allowed(identifier, label)) << identifier << " from " << label;
  }
}

// Reading is allowed where acting is not: pages may listen for events but not emit them, and may
// query a window but not move, show or close it. Families such as webview, menu, tray and path
// have no grant at all, whichever window asks.
TEST(GrantsTest, EverythingElseOfTheShellIsRefused) {
  const std::string_view operations[] = {"plugin:event|emit",
                                         "plugin:event|emit_to",
                                         "plugin:window|set_size",
                                         "plugin:window|set_position",
                                         "plugin:window|show",
                                         "plugin:window|hide",
                                         "plugin:window|close",
                                         "plugin:window|set_ignore_cursor_events",
                                         "plugin:window|toggle_maximize",
                                         "plugin:window|create",
                                         "plugin:webview|set_webview_size",
                                         "plugin:webview|create_webview_window",
                                         "plugin:app|version",
                                         "plugin:menu|new",
                                         "plugin:tray|new",
                                         "plugin:image|new",
                                         "plugin:path|resolve_directory",
                                         "plugin:resources|close",
                                         "plugin:global-shortcut|register",
                                         "plugin:global-shortcut|unregister_all"};
  // A name moved from this list to a grant has to be allowed for particular windows, so the check
  // covers each label and not just one.
  for (const auto operation : operations) {
    for (const auto label : k_labels)
      EXPECT_FALSE(is_allowed(operation, label)) << operation << " from " << label;
  }
}

}  // namespace
}  // namespace quillora::app_context
