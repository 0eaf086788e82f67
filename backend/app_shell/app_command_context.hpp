#pragma once

#include <memory>

#include "backend/app_shell/app_state.hpp"
#include "backend/commands/command_context.hpp"

// The composition root's hand-over to the command layer: the handles the command bodies read,
// taken from the application state.
namespace quillora::app_shell {

// Shares of the state's managers and handles, its start-up findings, installation identifier and
// device name copied, the application's version, the runtime's audio controller and
// speech-to-text manager, and the route table as a share that keeps `state` alive. `state` must be
// set (std::invalid_argument otherwise).
[[nodiscard]] commands::command_context make_command_context(
    const std::shared_ptr<AppState>& state);

}  // namespace quillora::app_shell
