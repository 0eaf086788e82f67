/*
 * Gathers the services held by the application state into the one context object that the commands
 * work with, refusing a null state before anything is read from it.
 */
#include "backend/app_shell/app_command_context.hpp"

#include <stdexcept>
#include <string>

#include "backend/app_context/version.hpp"

namespace quillora::app_shell {

commands::command_context make_command_context(const std::shared_ptr<AppState>& state) {
  if (!state)
    throw std::invalid_argument("the command context needs the application state");
  const auto& parts = state->runtime->parts();
  // Values are matched by position, so their order must follow the members of command_context. The
  // route table is a member of the state, not a separate allocation; its pointer shares ownership
  // of the whole state and keeps it alive.
  return commands::command_context{
      state->session,
      state->overlay,
      state->tts,
      std::shared_ptr<tts::route_table>(state, &state->tts_routes),
      state->player,
      state->desktop_auth,
      state->device_auth,
      state->device_auth_error,
      state->installation_id,
      state->device_name,
      std::string{app_context::k_version},
      state->usage,
      state->usage_error,
      parts.audio,
      parts.stt,
      state->synthetic_capture,
      state->clock,
  };
}

}  // namespace quillora::app_shell
