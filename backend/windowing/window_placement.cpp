/*
 * Computes window rectangles from a work area and a scale factor, then applies them through the
 * shell one step at a time. Each shell call is checked at once, and its failure is turned into an
 * error row carrying the shell's text and returned, with no rollback of earlier steps. Lengths are
 * rounded to whole pixels before any subtraction, and the sums run in signed 64 bits so that they
 * can go below zero or past 32 bits before being clamped.
 */
#include "backend/windowing/window_placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillora::windowing {

namespace {

// Kept by hand: a new row in the header is reported by window_placement_error_rows only once it is
// listed here too.
constexpr std::array k_window_placement_rows{
    k_work_area_monitor_failed, k_work_area_monitor_missing,  k_window_position_failed,
    k_window_size_failed,       k_window_scale_factor_failed, k_controls_window_missing,
    k_controls_show_failed,     k_controls_focus_failed};

// Held as a signed 64-bit number so that comparisons with possibly negative values are not
// converted to unsigned.
constexpr std::int64_t k_u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(std::int64_t value) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, k_u32_max));
}

std::int32_t clamp_i32(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

error::AppError shell_failure(const error::error_row& row, const shell::shell_error& cause) {
  return error::make_error(row, cause.message);
}

}  // namespace

std::span<const error::error_row> window_placement_error_rows() noexcept {
  return k_window_placement_rows;
}

error::AppError window_error(std::string_view code, const shell::shell_error& cause) {
  // Only the rows sharing one suggested action are searched. Any other code, even one from the
  // table above, is a caller's mistake and throws instead of becoming a result.
  for (const auto* row : {&k_work_area_monitor_failed, &k_window_position_failed,
                          &k_window_size_failed, &k_window_scale_factor_failed})
    if (row->code == code)
      return shell_failure(*row, cause);
  throw std::invalid_argument("window_error: not a window placement code: " + std::string(code));
}

double usable_scale(double scale) noexcept {
  return std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
}

std::uint32_t scaled_length(double length, double scale) noexcept {
  // Rounds halves away from zero: 12 x 1.125 = 13.5 gives 14.
  const double scaled = std::round(length * scale);
  if (!(scaled > 0.0))  // also NaN
    return 0;
  // Checked before the cast, because converting a double outside the target's range is undefined
  // behaviour.
  if (scaled >= static_cast<double>(k_u32_max))
    return static_cast<std::uint32_t>(k_u32_max);
  return static_cast<std::uint32_t>(scaled);
}

WindowBounds bounds_from_edges(std::int32_t left, std::int32_t top, std::int32_t right,
                               std::int32_t bottom) noexcept {
  // A signed 32-bit difference saturates at its limits; the width field takes what is left of it.
  const auto saturate = [](std::int64_t from, std::int64_t to) {
    // The signed clamp comes first: a distance of 4294967295 becomes 2147483647, and -100 passes
    // it unchanged to become 0 in the unsigned clamp.
    return clamp_u32(clamp_i32(to - from));
  };
  return {left, top, saturate(left, right), saturate(top, bottom)};
}

// For a work area of 600 x 1040 at scale 1.0 the margins take 24, so the width is min(576, 720) =
// 576, x is (600 - 576) / 2 = 12 and y is 1040 - 12 - 72 = 956.
WindowBounds compact_bounds(const WindowBounds& work_area, double scale) noexcept {
  const double s = usable_scale(scale);
  const std::int64_t margin = scaled_length(k_bar_margin, s);
  const std::int64_t height = scaled_length(k_bar_height, s);
  const std::int64_t preferred = scaled_length(k_bar_width, s);
  const std::int64_t work_width = work_area.width;
  const std::int64_t work_height = work_area.height;
  // Two margins saturate at the largest width; what is left of the work area stops at 0.
  const std::int64_t margins = std::min<std::int64_t>(2 * margin, k_u32_max);
  const std::int64_t width = std::min(std::max<std::int64_t>(work_width - margins, 0), preferred);
  // The division drops a half, so an odd remainder leaves the extra pixel on the right: 1921 - 720
  // = 1201 gives 600 on the left and 601 on the right.
  const std::int64_t x = work_area.x + (work_width - width) / 2;
  // A work area lower than the margin and the bar puts the bar at its top, not above it.
  const std::int64_t y = work_area.y + std::max<std::int64_t>(work_height - margin - height, 0);
  // The position can still exceed its field when a very wide work area starts far to the right; it
  // then stops at the limit.
  return {clamp_i32(x), clamp_i32(y), clamp_u32(width), clamp_u32(height)};
}

WindowBounds expanded_bounds(const WindowBounds& work_area, double scale) noexcept {
  const std::int64_t margin = scaled_length(k_bar_margin, usable_scale(scale));
  return {work_area.x, work_area.y, work_area.width,
          clamp_u32(static_cast<std::int64_t>(work_area.height) - margin)};
}

window_result<WindowBounds> primary_work_area(shell::desktop_shell& shell, std::string_view label) {
  // Asked first although it serves only as the fallback, so a failed or missing primary monitor
  // ends the lookup even if the window's own work area could be told.
  auto primary = shell.primary_monitor();
  if (!primary)
    return window_error(k_work_area_monitor_failed.code, primary.error());
  // The result holds an optional: success with nothing inside means that there is no primary
  // monitor.
  if (!*primary)
    return error::make_error(k_work_area_monitor_missing);
  if (auto area = shell.monitor_work_area(label))
    return *area;
  WindowBounds fallback = **primary;
  // Subtracted in 64 bits, so a monitor 50 high gives -38 and then 0, not a wrapped height.
  fallback.height = clamp_u32(static_cast<std::int64_t>(fallback.height) -
                              static_cast<std::int64_t>(k_fallback_taskbar_height));
  return fallback;
}

window_result<void> set_window_bounds(shell::desktop_shell& shell, std::string_view label,
                                      const WindowBounds& bounds) {
  if (auto moved = shell.set_position(label, bounds.x, bounds.y); !moved)
    return window_error(k_window_position_failed.code, moved.error());
  if (auto sized = shell.set_size(label, bounds.width, bounds.height); !sized)
    return window_error(k_window_size_failed.code, sized.error());
  return {};
}

namespace {

window_result<double> controls_scale(shell::desktop_shell& shell) {
  auto scale = shell.scale_factor(events::k_controls_label);
  if (!scale)
    return window_error(k_window_scale_factor_failed.code, scale.error());
  return *scale;
}

}  // namespace

window_result<void> show_controls_window(shell::desktop_shell& shell, bool expanded) {
  // Checked before anything else, so a missing window gets its own error and no monitor is
  // queried.
  if (!shell.has_window(events::k_controls_label))
    return error::make_error(k_controls_window_missing);
  auto area = primary_work_area(shell, events::k_controls_label);
  if (!area)
    return area.error();
  auto scale = controls_scale(shell);
  if (!scale)
    return scale.error();
  const auto bounds = expanded ? expanded_bounds(*area, *scale) : compact_bounds(*area, *scale);
  // Placed before it is shown, so a refused position or size also leaves the window unshown.
  if (auto placed = set_window_bounds(shell, events::k_controls_label, bounds); !placed)
    return placed.error();
  // Show and focus failures go to shell_failure directly, since window_error would throw for their
  // codes.
  if (auto shown = shell.show(events::k_controls_label); !shown)
    return shell_failure(k_controls_show_failed, shown.error());
  if (expanded) {
    if (auto focused = shell.focus(events::k_controls_label); !focused)
      return shell_failure(k_controls_focus_failed, focused.error());
  }
  return {};
}

window_result<void> place_windows_at_start(shell::desktop_shell& shell) {
  auto area = primary_work_area(shell, events::k_controls_label);
  if (!area)
    return area.error();
  // The overlay is placed before the scale is read, so a failed scale query leaves it in place and
  // the bar untouched.
  if (auto placed = set_window_bounds(shell, events::k_overlay_label, *area); !placed)
    return placed.error();
  auto scale = controls_scale(shell);
  if (!scale)
    return scale.error();
  return set_window_bounds(shell, events::k_controls_label, compact_bounds(*area, *scale));
}

}  // namespace quillora::windowing
