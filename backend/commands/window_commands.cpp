/*
 * Carries out the window commands: each body decodes its argument if it has one, performs the
 * window call or event, and wraps the outcome in a command_reply. The overlay flags live in a cell
 * shared between commands; toggle_status_ui locks it itself, while set_click_through hands it on
 * to the windowing layer. The two controls and subtitle commands at the end work without that
 * cell. Bad arguments are answered before any window is touched.
 */
#include "backend/commands/window_commands.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "backend/commands/arguments.hpp"
#include "backend/events/page_names.hpp"
#include "backend/page_protocol/page_events.hpp"
#include "backend/windowing/window_placement.hpp"

namespace quillora::commands {

namespace {

// Lists the error rows this code raises itself; errors passed on from the windowing calls are not
// among them. The array size is fixed, so a new row needs the count raised too.
constexpr std::array<error::error_row, 3> k_window_command_rows{
    k_controls_hide_failed, k_invalid_subtitle_preferences, k_subtitle_preferences_emit_failed};

command_reply reply_overlay_state(const page_protocol::OverlayState& state) {
  return command_reply{reply_status::ok, page_protocol::to_json(state)};
}

// The window change that makes the controls bar match `visible`.
windowing::window_result<void> follow_status_ui(shell::desktop_shell& shell, bool visible) {
  if (!visible) {
    // Nothing to hide is no failure: the bar is not shown either way.
    if (!shell.has_window(events::k_controls_label))
      return {};
    // The shell's message is kept, but under this command's own error code.
    if (auto hidden = shell.hide(events::k_controls_label); !hidden)
      return error::make_error(k_controls_hide_failed, std::move(hidden).error().message);
    return {};
  }
  // A failure to show is returned unchanged, unlike a failed hide. The settings event follows only
  // a successful show and carries the same false, meaning compact.
  if (auto shown = windowing::show_controls_window(shell, false); !shown)
    return std::move(shown).error();
  (void)page_protocol::emit_controls_settings(shell, false);  // a failed send is dropped
  return {};
}

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<const error::error_row> window_command_error_rows() noexcept {
  return k_window_command_rows;
}

boost::asio::awaitable<command_reply> set_click_through(const invoke_request& request,
                                                        shell::desktop_shell& shell,
                                                        windowing::overlay_state_cell& overlay) {
  const auto enabled = command_arg_bool(command_item{request.command, "enabled", request});
  if (!enabled)
    co_return reply_argument_error(enabled.error());
  // The cell is passed without being locked here; the reply is built from the state this call
  // returns.
  auto applied = co_await windowing::apply_click_through(shell, overlay, *enabled);
  if (!applied)
    co_return reply_app_error(std::move(applied).error());
  co_return reply_overlay_state(*applied);
}

boost::asio::awaitable<command_reply> toggle_status_ui(const invoke_request&,
                                                       shell::desktop_shell& shell,
                                                       windowing::overlay_state_cell& overlay) {
  // One hold across the window change and the store: a concurrent toggle waits and then flips
  // what this one stored, and a refused change leaves the flag saying what the window shows.
  auto held = co_await overlay.lock();
  // The new value must be worked out under the lock. With false stored, two overlapping toggles
  // give true and then false; reading before the lock could let both choose true.
  const bool visible = !held.flags().status_ui_visible;
  if (auto followed = follow_status_ui(shell, visible); !followed)
    co_return reply_app_error(std::move(followed).error());
  // Reached only when the window followed, so a failed change returns with the old flag in place.
  held.flags().status_ui_visible = visible;
  // One copy feeds both the event and the reply, so they report the same state. The lock is still
  // held while the event is sent, which keeps events in the order of the stores.
  const page_protocol::OverlayState now = held.flags();
  page_protocol::emit_overlay_state(shell, now);
  co_return reply_overlay_state(now);
}

boost::asio::awaitable<command_reply> get_overlay_state(const invoke_request&,
                                                        windowing::overlay_state_cell& overlay) {
  const page_protocol::OverlayState now = co_await overlay.snapshot();
  co_return reply_overlay_state(now);
}

command_reply set_controls_mode(const invoke_request& request, shell::desktop_shell& shell) {
  const auto expanded = command_arg_bool(command_item{request.command, "expanded", request});
  if (!expanded)
    return reply_argument_error(expanded.error());
  return reply_from(windowing::show_controls_window(shell, *expanded));
}

// Sizes are a fixed set, not a range: 24 with 4 lines passes, while 22, or 24 with 5 lines, is
// refused. The layout must match exactly, including case.
bool valid_subtitle_preferences(const page_protocol::SubtitlePreferences& preferences) {
  const bool layout =
      preferences.layout == "translation" || preferences.layout == "original-translation";
  const std::uint32_t size = preferences.font_size;
  const bool font_size = size == 20 || size == 24 || size == 28 || size == 32;
  const bool lines = preferences.visible_lines >= 1 && preferences.visible_lines <= 4;
  return layout && font_size && lines;
}

command_reply apply_subtitle_preferences(const invoke_request& request,
                                         shell::desktop_shell& shell) {
  const auto preferences =
      command_arg_subtitle_preferences(command_item{request.command, "preferences", request});
  if (!preferences)
    return reply_argument_error(preferences.error());
  if (!valid_subtitle_preferences(*preferences))
    return reply_app_error(error::make_error(k_invalid_subtitle_preferences));
  // Sending is the whole effect of this command, so a failed send is reported to the caller, not
  // dropped as in follow_status_ui.
  if (auto sent = page_protocol::emit_subtitle_preferences(shell, *preferences); !sent)
    return reply_app_error(
        error::make_error(k_subtitle_preferences_emit_failed, std::move(sent).error().message));
  return reply_null();
}

}  // namespace quillora::commands
