#pragma once

#include <memory>

#include "backend/commands/command_context.hpp"
#include "backend/commands/dispatcher.hpp"
#include "shell/shell.hpp"

// The dispatcher's table of the application: every one of the commands, with its body over the
// command context and the shell.
namespace quillora::commands {

// Fills the table with all bodies. Each body holds a copy of `context` (its shares outlive every
// command task that runs it) and only a weak reference to `shell`: the shell keeps the request
// handler that keeps the dispatcher and its table, so a strong share would keep both alive for
// ever. A body that needs the shell after it is gone replies with the text "Application shell is
// gone" and does nothing. `shell` and every handle of `context` but the optional services
// (`device_auth`, `usage`) must be set (std::invalid_argument otherwise).
//
// The context arguments (`state`, `app`) come from here, never from the payload.
[[nodiscard]] command_bodies make_command_bodies(command_context context,
                                                 std::shared_ptr<shell::desktop_shell> shell);

}  // namespace quillora::commands
