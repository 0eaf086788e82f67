#pragma once

#include <memory>

#include "backend/app_shell/app_state.hpp"
#include "backend/commands/dispatcher.hpp"
#include "shell/shell.hpp"

// The dispatcher's table of the application: every one of the commands, with its body over the
// application state and the shell.
namespace quillora::commands {

// Fills the table with all bodies. Each body holds a share of `state` (the state outlives every
// command task that runs it) and only a weak reference to `shell`: the shell keeps the request
// handler that keeps the dispatcher and its table, so a strong share would keep both alive for
// ever. A body that needs the shell after it is gone replies with the text "Application shell is
// gone" and does nothing. `state` and `shell` must be set (std::invalid_argument otherwise).
//
// The context arguments (`state`, `app`) come from here, never from the payload.
[[nodiscard]] command_bodies make_command_bodies(std::shared_ptr<app_shell::AppState> state,
                                                 std::shared_ptr<shell::desktop_shell> shell);

}  // namespace quillora::commands
