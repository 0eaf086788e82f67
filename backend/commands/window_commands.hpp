#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "backend/commands/command_item.hpp"
#include "backend/commands/replies.hpp"
#include "backend/error/error_row.hpp"
#include "backend/windowing/overlay_state_cell.hpp"
#include "shell/shell.hpp"

// The bodies of the commands that drive the overlay and the controls window. Each reads its
// arguments from the request in the command table's order, answers the first refusal, and
// otherwise replies with the overlay flags, null, or the AppError of its work. The application
// core puts them into the dispatcher's table with the shell and the overlay flags it holds.
//
// Threads: the asynchronous bodies (set_click_through, toggle_status_ui, get_overlay_state) run
// in their command's task on the run-time; the synchronous ones (set_controls_mode,
// apply_subtitle_preferences) on the thread that delivered the request, where they never wait.
// Every shell call here only hands work to the shell's loop, so holding the overlay lock across
// one keeps it for a moment only.
//
// Ordering: the bodies that change a flag keep the overlay lock across the window call, the
// store and "overlay://state", so overlapping calls run one after the other and the flags always
// say what the windows show. A failed window call changes no flag and sends no "overlay://state".
namespace quillora::commands {

// Raised by the bodies here, all recoverable; an empty message takes the shell's text.
inline constexpr error::error_row k_controls_hide_failed{"controls_hide_failed", "window", "", true,
                                                         "Use the tray menu to retry"};
inline constexpr error::error_row k_invalid_subtitle_preferences{
    "invalid_subtitle_preferences", "settings",
    "Subtitle layout, font size, or visible lines are invalid", true,
    "Reset the subtitle panel and retry"};
inline constexpr error::error_row k_subtitle_preferences_emit_failed{
    "subtitle_preferences_emit_failed", "overlay", "", true, "Open Settings and retry"};

[[nodiscard]] std::span<const error::error_row> window_command_error_rows() noexcept;

// `enabled`: bool. The outcome of windowing::apply_click_through.
boost::asio::awaitable<command_reply> set_click_through(const invoke_request& request,
                                                        shell::desktop_shell& shell,
                                                        windowing::overlay_state_cell& overlay);

// Flips statusUiVisible once the window followed: hides the controls window (a missing one is no
// error, a refused hide is "controls_hide_failed"), or shows it compact (show_controls_window's
// errors) and sends "controls://settings" false; then stores the flag, sends "overlay://state"
// to the overlay and the controls window and replies with both flags.
boost::asio::awaitable<command_reply> toggle_status_ui(const invoke_request& request,
                                                       shell::desktop_shell& shell,
                                                       windowing::overlay_state_cell& overlay);

// Both flags as stored; no other effect.
boost::asio::awaitable<command_reply> get_overlay_state(const invoke_request& request,
                                                        windowing::overlay_state_cell& overlay);

// `expanded`: bool. Places and shows the controls window expanded (and focused) or compact.
command_reply set_controls_mode(const invoke_request& request, shell::desktop_shell& shell);

// `preferences`: SubtitlePreferences. Checks them (layout "translation" or
// "original-translation", fontSize 20, 24, 28 or 32, visibleLines 1 to 4) and sends them, as
// received, to the overlay as "preferences://subtitle". Nothing is stored.
command_reply apply_subtitle_preferences(const invoke_request& request,
                                         shell::desktop_shell& shell);

// Whether the overlay accepts these preferences (the check of apply_subtitle_preferences).
[[nodiscard]] bool valid_subtitle_preferences(
    const page_protocol::SubtitlePreferences& preferences);

}  // namespace quillora::commands
