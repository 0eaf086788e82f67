/*
 * Builds the table that maps each command id to the function answering it, either synchronously or
 * as a coroutine. make_command_bodies checks its parts, puts the context behind one shared pointer
 * and keeps only a weak reference to the shell. Bodies that need the context alone are wrapped by
 * over_context; asynchronous ones that also need the shell go through with_shell, which locks it
 * for the length of the call. The small adapters in between parse arguments, pick parts of the
 * context and turn outcomes into replies.
 */
#include "backend/commands/app_commands.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "backend/commands/arguments.hpp"
#include "backend/commands/capture_commands.hpp"
#include "backend/commands/service_commands.hpp"
#include "backend/commands/sync_commands.hpp"
#include "backend/commands/window_commands.hpp"
#include "backend/session/session_commands.hpp"

namespace quillora::commands {

using boost::asio::awaitable;

namespace {

using context_ptr = std::shared_ptr<const command_context>;
using shell_ref = std::weak_ptr<shell::desktop_shell>;

// The one answer for a shell that has ended, shared by the synchronous and asynchronous bodies.
constexpr std::string_view k_shell_gone = "Application shell is gone";

// A body over the context alone.
template <class Body>
std::function<awaitable<command_reply>(const invoke_request&)> over_context(context_ptr context,
                                                                            Body body) {
  // The function owns a share of the context, but the body receives references. The request and
  // this function must therefore both outlive the returned awaitable; with_shell differs in taking
  // its own copies.
  return [context = std::move(context), body](const invoke_request& request) {
    return body(request, *context);
  };
}

// The shell for the length of one call, taken from the weak reference inside the task.
awaitable<command_reply> with_shell(shell_ref weak, context_ptr context, invoke_request request,
                                    awaitable<command_reply> (*body)(const invoke_request&,
                                                                     shell::desktop_shell&,
                                                                     const command_context&)) {
  // Locked when the task runs, not when it is created, so a shell that ended in between gives an
  // error reply. The strong pointer lives in the coroutine frame and keeps the shell alive across
  // each suspension of the body. The request and context are parameters by value for the same
  // reason.
  const auto shell = weak.lock();
  if (!shell)
    co_return reply_error_text(k_shell_gone);
  co_return co_await body(request, *shell, *context);
}

// Has the signature with_shell calls, and hands on just the overlay from the context.
awaitable<command_reply> click_through_body(const invoke_request& request,
                                            shell::desktop_shell& shell,
                                            const command_context& context) {
  co_return co_await set_click_through(request, shell, *context.overlay);
}

awaitable<command_reply> toggle_status_body(const invoke_request& request,
                                            shell::desktop_shell& shell,
                                            const command_context& context) {
  co_return co_await toggle_status_ui(request, shell, *context.overlay);
}

// Both arguments are parsed before the session is touched, so a bad one starts nothing. They are
// read in order: if settings and source are both wrong, the reply names the settings error.
awaitable<command_reply> start_session_body(const invoke_request& request,
                                            shell::desktop_shell& shell,
                                            const command_context& context) {
  auto settings = command_arg_session_settings(command_item{request.command, "settings", request});
  if (!settings)
    co_return reply_argument_error(settings.error());
  auto source = command_arg_entitlement_source(command_item{request.command, "source", request});
  if (!source)
    co_return reply_argument_error(source.error());
  // The parsed values are moved into the call and must not be used after it.
  auto outcome = co_await session::start_session(*context.session, shell, std::move(*settings),
                                                 std::move(*source));
  // A failure of the session itself is answered as an application error, unlike the argument
  // errors above.
  if (!outcome)
    co_return reply_app_error(std::move(outcome).error());
  co_return reply_json(session::to_json(*outcome));
}

awaitable<command_reply> stop_session_body(const invoke_request&, shell::desktop_shell& shell,
                                           const command_context& context) {
  auto outcome = co_await session::stop_session(*context.session, shell);
  if (!outcome)
    co_return reply_app_error(std::move(outcome).error());
  co_return reply_json(session::to_json(*outcome));
}

// This and the next three adapters only swap the order: with_shell passes the shell before the
// context, while these commands take the context first.
awaitable<command_reply> logout_device_body(const invoke_request& request,
                                            shell::desktop_shell& shell,
                                            const command_context& context) {
  co_return co_await logout_device(request, context, shell);
}

awaitable<command_reply> logout_desktop_body(const invoke_request& request,
                                             shell::desktop_shell& shell,
                                             const command_context& context) {
  co_return co_await logout_desktop(request, context, shell);
}

awaitable<command_reply> begin_auth_login_body(const invoke_request& request,
                                               shell::desktop_shell& shell,
                                               const command_context& context) {
  co_return co_await begin_auth_login(request, context, shell);
}

awaitable<command_reply> cancel_auth_login_body(const invoke_request& request,
                                                shell::desktop_shell& shell,
                                                const command_context& context) {
  co_return co_await cancel_auth_login(request, context, shell);
}

// Reads the state without awaiting anything, but is a coroutine so that it fits over_context.
awaitable<command_reply> get_session_state_body(const invoke_request&,
                                                const command_context& context) {
  co_return reply_json(session::to_json(session::get_session_state(*context.session)));
}

awaitable<command_reply> get_overlay_state_body(const invoke_request& request,
                                                const command_context& context) {
  co_return co_await get_overlay_state(request, *context.overlay);
}

}  // namespace

// Takes the shell as a strong pointer but keeps it only weakly, so the table does not extend the
// shell's life; the caller must own it elsewhere. The context, by contrast, lives as long as some
// body holds it.
command_bodies make_command_bodies(command_context context,
                                   std::shared_ptr<shell::desktop_shell> shell) {
  // The bodies dereference these pointers without checking, for example *context.session, so a
  // missing part is refused here, before a table exists. It has to come before the move below,
  // which empties context.
  if (!shell || !context.session || !context.overlay || !context.tts || !context.tts_routes ||
      !context.player || !context.desktop_auth || !context.audio || !context.stt ||
      !context.synthetic_capture)
    throw std::invalid_argument("the command table needs the command context and the shell");
  // One const context for the whole table; each wrapper copies the pointer, not the context.
  const auto shared = std::make_shared<const command_context>(std::move(context));
  command_bodies bodies;
  // The id's numeric value is the index, so each id has to lie within the table. The helper refers
  // to the local table and is used only inside this function.
  const auto body = [&bodies](command_id id) -> command_body& {
    return bodies[static_cast<std::size_t>(id)];
  };
  const shell_ref weak = shell;
  // Captures shared by reference, which is fine because needs_shell itself is not kept; the
  // function it returns is.
  const auto needs_shell =
      [&shared, weak](awaitable<command_reply> (*work)(const invoke_request&, shell::desktop_shell&,
                                                       const command_context&)) {
        // Copies the pointer, the weak reference and the work function, so the stored body stays
        // valid after make_command_bodies has returned.
        return [shared, weak, work](const invoke_request& request) {
          // with_shell takes the request by value, so the task works on its own copy even if the
          // caller's request is gone before it runs.
          return with_shell(weak, shared, request, work);
        };
      };

  // Synchronous: the shell is taken on the delivering thread, where it is alive by definition of
  // a delivered request; still, a request that races the shell's end gets the text.
  body(command_id::set_controls_mode).sync = [weak](const invoke_request& request) {
    // The strong pointer is held until the reply has been made, so the shell cannot end halfway
    // through the call.
    const auto held = weak.lock();
    return held ? set_controls_mode(request, *held) : reply_error_text(k_shell_gone);
  };
  body(command_id::apply_subtitle_preferences).sync = [weak](const invoke_request& request) {
    const auto held = weak.lock();
    return held ? apply_subtitle_preferences(request, *held) : reply_error_text(k_shell_gone);
  };
  // This and the next two bodies depend on the request alone, so they capture nothing and still
  // answer when the shell is gone.
  body(command_id::diagnostic_log).sync = [](const invoke_request& request) {
    return diagnostic_log(request);
  };
  body(command_id::get_platform_capabilities).sync = [](const invoke_request& request) {
    return get_platform_capabilities(request);
  };
  body(command_id::translate_mock).sync = [](const invoke_request& request) {
    return translate_mock(request);
  };

  body(command_id::set_click_through).async = needs_shell(click_through_body);
  body(command_id::toggle_status_ui).async = needs_shell(toggle_status_body);
  // Reading the overlay state needs no shell, so unlike the two overlay commands above it can
  // still answer after the shell has ended.
  body(command_id::get_overlay_state).async = over_context(shared, get_overlay_state_body);

  body(command_id::start_session).async = needs_shell(start_session_body);
  body(command_id::stop_session).async = needs_shell(stop_session_body);
  body(command_id::get_session_state).async = over_context(shared, get_session_state_body);

  body(command_id::begin_auth_login).async = needs_shell(begin_auth_login_body);
  body(command_id::cancel_auth_login).async = needs_shell(cancel_auth_login_body);
  body(command_id::logout_device).async = needs_shell(logout_device_body);
  // get_auth_state already takes the request and the context, so it goes in without an adapter.
  // The same holds for the other functions given directly to over_context below.
  body(command_id::get_auth_state).async = over_context(shared, get_auth_state);

  body(command_id::get_usage_state).async = over_context(shared, get_usage_state);
  body(command_id::get_entitlements).async = over_context(shared, get_entitlements);

  body(command_id::create_desktop_pairing).async = over_context(shared, create_desktop_pairing);
  body(command_id::cancel_desktop_pairing).async = over_context(shared, cancel_desktop_pairing);
  body(command_id::get_desktop_auth_state).async = over_context(shared, get_desktop_auth_state);
  // The only one of the four desktop pairing commands that needs the shell, and so the only one
  // that answers with the error text once it is gone.
  body(command_id::logout_desktop).async = needs_shell(logout_desktop_body);

  body(command_id::get_tts_status).async = over_context(shared, get_tts_status);
  body(command_id::set_tts_route).async = over_context(shared, set_tts_route);
  body(command_id::tts_stop).async = over_context(shared, tts_stop);
  body(command_id::register_audio_player).async = over_context(shared, register_audio_player);
  body(command_id::audio_playback_completed).async = over_context(shared, audio_playback_completed);

  // The capture entries are filled in by their own function, which gets the table, three parts of
  // the context and the factory for the synthetic source. It must run before the table is
  // returned, or those commands would have no body.
  install_capture_commands(
      bodies, capture_command_parts{shared->audio, shared->stt, shared->synthetic_capture,
                                    make_synthetic_source});
  return bodies;
}

}  // namespace quillora::commands
