/*
 * Gathers the error tables of the backend modules and runs the shared checker over them in one
 * call, so that clashes between modules can show up as well as faults inside one table.
 */
#include <array>
#include <span>

#include <gtest/gtest.h>

#include "backend/app_shell/shell_runtime.hpp"
#include "backend/audio/audio_errors.hpp"
#include "backend/commands/service_commands.hpp"
#include "backend/commands/state_helpers.hpp"
#include "backend/commands/window_commands.hpp"
#include "backend/error/error_row.hpp"
#include "backend/session/session_errors.hpp"
#include "backend/stt/stt_errors.hpp"
#include "backend/tts/audio_player_bridge.hpp"
#include "backend/tts/relay_errors.hpp"
#include "backend/tts/tts_backend.hpp"
#include "backend/usage/usage_service.hpp"
#include "backend/windowing/overlay_state_cell.hpp"
#include "backend/windowing/window_placement.hpp"

namespace quillora::testing {
namespace {

// Every table together: known sources, snake_case codes, and each error written once.
TEST(ErrorTablesTest, AllTablesAreSound) {
  // The size is written by hand: a new table needs both an entry and a higher count. Too many
  // entries do not compile, but too few leave empty spans that add nothing to the check.
  const std::array<std::span<const error::error_row>, 13> tables{
      stt::stt_error_rows(),
      audio::audio_error_rows(),
      session::session_error_rows(),
      app_shell::shell_runtime_error_rows(),
      usage::usage_error_rows(),
      windowing::window_placement_error_rows(),
      windowing::overlay_state_error_rows(),
      commands::window_command_error_rows(),
      tts::tts_error_rows(),
      tts::audio_player_error_rows(),
      tts::relay_tts_error_rows(),
      commands::state_helper_error_rows(),
      commands::service_command_error_rows()};
  // ADD_FAILURE does not stop the test, so one run lists all reported problems; an empty list
  // passes.
  for (const auto& problem : error::check_error_tables(tables)) {
    ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace quillora::testing
