#pragma once

#include <cstddef>
#include <ostream>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/commands/dispatcher.hpp"
#include "backend/commands/sync_commands.hpp"
#include "backend/commands/tests/page_reply_print.hpp"
#include "backend/commands/window_commands.hpp"
#include "backend/windowing/overlay_state_cell.hpp"
#include "testing/headless_shell.hpp"

namespace quillora::commands::testing_support {

// A dispatcher's table with the window and synchronous commands' bodies over `shell` and
// `overlay` (both must outlive the dispatcher and its tasks); every other command answers null.
// Without a writer, diagnostic lines go to the standard error stream.
inline command_bodies window_command_bodies(shell::desktop_shell& shell,
                                            windowing::overlay_state_cell& overlay,
                                            diagnostic_writer writer) {
  command_bodies bodies;
  for (const auto& command : k_commands) {
    auto& body = bodies[static_cast<std::size_t>(command.id)];
    if (command.kind == command_kind::sync)
      body.sync = [](const invoke_request&) {
        return reply_null();
      };
    else
      body.async = [](const invoke_request&) -> boost::asio::awaitable<command_reply> {
        co_return reply_null();
      };
  }
  auto at = [&](command_id id) -> command_body& {
    return bodies[static_cast<std::size_t>(id)];
  };
  at(command_id::set_click_through).async = [&shell, &overlay](const invoke_request& request) {
    return set_click_through(request, shell, overlay);
  };
  at(command_id::toggle_status_ui).async = [&shell, &overlay](const invoke_request& request) {
    return toggle_status_ui(request, shell, overlay);
  };
  at(command_id::get_overlay_state).async = [&overlay](const invoke_request& request) {
    return get_overlay_state(request, overlay);
  };
  at(command_id::set_controls_mode).sync = [&shell](const invoke_request& request) {
    return set_controls_mode(request, shell);
  };
  at(command_id::apply_subtitle_preferences).sync = [&shell](const invoke_request& request) {
    return apply_subtitle_preferences(request, shell);
  };
  at(command_id::diagnostic_log).sync = [writer =
                                             std::move(writer)](const invoke_request& request) {
    return writer ? diagnostic_log(request, writer) : diagnostic_log(request);
  };
  at(command_id::get_platform_capabilities).sync = [](const invoke_request& request) {
    return get_platform_capabilities(request);
  };
  at(command_id::translate_mock).sync = [](const invoke_request& request) {
    return translate_mock(request);
  };
  return bodies;
}

// A headless shell whose page requests go to a dispatcher with those bodies over fresh overlay
// flags. The asynchronous commands run when a test runs `io`.
struct window_command_rig {
  explicit window_command_rig(diagnostic_writer writer = {})
      : dispatcher(io.get_executor(), window_command_bodies(shell, cell, std::move(writer))) {
    shell.set_request_handler(
        [this](shell::page_request& request) { return dispatcher.invoke_handler(request); });
  }

  boost::asio::io_context io;
  quillora::testing::headless_shell shell;
  windowing::overlay_state_cell cell;
  command_dispatcher dispatcher;
};

}  // namespace quillora::commands::testing_support
