#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"
#include "backend/events/page_names.hpp"
#include "shell/shell.hpp"

// Where the overlay and the controls bar go. The overlay covers the work area (the monitor less
// the task bar); the controls bar sits at the bottom centre of it as a slim bar (compact), or fills
// it but for a strip at the bottom (expanded) when the settings or the sign-in need room.
//
// Geometry is in physical pixels and computed in 64 bits, then clamped into the 32-bit fields, so
// no work area, however small or large, yields a wrapped or negative length: a bar that does not
// fit keeps its own height and stands at the top of the work area instead of above it.
//
// Threads: the geometry is pure. The calls that reach the shell may run on any thread (the shell
// hands window calls to its main thread); the tray and shortcut tasks call them on the run-time.
namespace quillora::windowing {

using shell::WindowBounds;

template <class T>
using window_result = boost::system::result<T, error::AppError>;

// The controls bar at scale 1.0: margin to the work area's edges, bar height, preferred width.
inline constexpr double k_bar_margin = 12.0;
inline constexpr double k_bar_height = 72.0;
inline constexpr double k_bar_width = 720.0;
// Taken off the primary monitor's height when the platform cannot tell a window's work area.
inline constexpr std::uint32_t k_fallback_taskbar_height = 88;

// Errors raised here, all source "window" and recoverable. Rows whose message is empty take the
// shell's text.
inline constexpr error::error_row k_work_area_monitor_failed{
    "work_area_monitor_failed", "window", "", true,
    "Use the tray menu to restore the controls window"};
inline constexpr error::error_row k_work_area_monitor_missing{
    "work_area_monitor_missing", "window", "The primary monitor is unavailable", true,
    "Reconnect the display or restart the application"};
inline constexpr error::error_row k_window_position_failed{
    "window_position_failed", "window", "", true,
    "Use the tray menu to restore the controls window"};
inline constexpr error::error_row k_window_size_failed{
    "window_size_failed", "window", "", true, "Use the tray menu to restore the controls window"};
inline constexpr error::error_row k_window_scale_factor_failed{
    "window_scale_factor_failed", "window", "", true,
    "Use the tray menu to restore the controls window"};
inline constexpr error::error_row k_controls_window_missing{"controls_window_missing", "window",
                                                            "Controls window is unavailable", true,
                                                            "Restart the application"};
inline constexpr error::error_row k_controls_show_failed{"controls_show_failed", "window", "", true,
                                                         "Use the tray menu to retry"};
inline constexpr error::error_row k_controls_focus_failed{
    "controls_focus_failed", "window", "", true, "Use the settings shortcut to retry"};

[[nodiscard]] std::span<const error::error_row> window_placement_error_rows() noexcept;

// One of the four errors whose suggested action is "Use the tray menu to restore the controls
// window", with the shell's text as its message. `code` must be one of them.
[[nodiscard]] error::AppError window_error(std::string_view code, const shell::shell_error& cause);

// Geometry --------------------------------------------------------------------------------------

// The scale factor as used for placement: one that is not a finite number above 0 counts as 1.0.
[[nodiscard]] double usable_scale(double scale) noexcept;
// round(length x scale), halves away from zero, clamped to 0..4294967295.
[[nodiscard]] std::uint32_t scaled_length(double length, double scale) noexcept;
// The rectangle between two corners as the platform reports a monitor's work area; each
// difference saturates at the limits of its field (a reversed edge pair gives 0).
[[nodiscard]] WindowBounds bounds_from_edges(std::int32_t left, std::int32_t top,
                                             std::int32_t right, std::int32_t bottom) noexcept;
// The slim bar at the bottom centre of `work_area`: width min(W - 2 margin, 720 s), height 72 s,
// centred, its bottom edge a margin above the work area's bottom, never above its top.
[[nodiscard]] WindowBounds compact_bounds(const WindowBounds& work_area, double scale) noexcept;
// The work area less a bottom margin of 12 s.
[[nodiscard]] WindowBounds expanded_bounds(const WindowBounds& work_area, double scale) noexcept;

// Calls through the shell ---------------------------------------------------------------------

// The work area for placing `label`: that of the window's own monitor when the platform can tell
// it, else the primary monitor less the task bar's 88 pixels. "work_area_monitor_failed" when the
// shell cannot list monitors, "work_area_monitor_missing" when there is no primary one.
[[nodiscard]] window_result<WindowBounds> primary_work_area(shell::desktop_shell& shell,
                                                            std::string_view label);

// Position first, then size. A failed position ("window_position_failed") leaves the size alone; a
// failed size ("window_size_failed") comes after the position was applied.
[[nodiscard]] window_result<void> set_window_bounds(shell::desktop_shell& shell,
                                                    std::string_view label,
                                                    const WindowBounds& bounds);

// Places the controls bar compact or expanded, shows it and, only when expanded, focuses it. Stops
// at the first failing step; what was applied before stays.
[[nodiscard]] window_result<void> show_controls_window(shell::desktop_shell& shell, bool expanded);

// The placement of start-up, once both windows are known to exist: the overlay over the work area
// of the controls window's monitor, then the controls bar compact in it (neither shown nor
// focused).
[[nodiscard]] window_result<void> place_windows_at_start(shell::desktop_shell& shell);

}  // namespace quillora::windowing
