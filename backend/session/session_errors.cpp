/*
 * Holds the session errors as constant rows of code, area, message and advice, and builds each
 * error from its row. The factories and the table draw on the same constants, so a code or text is
 * edited in one place.
 */
#include "backend/session/session_errors.hpp"

#include <array>

namespace quillora::session {

namespace {

using error::error_row;

// The limits in this text are written by hand. validate_session_settings compares against its own
// constants, so a changed range has to be edited in both places.
constexpr error_row k_invalid_endpoint_delay{"invalid_endpoint_delay", "session",
                                             "Endpoint delay must be between 500 and 3000 ms", true,
                                             "Choose a supported delay"};
constexpr error_row k_session_source_already_active{
    "session_source_already_active", "session", "A different STT time source is already active.",
    true, "Stop the current STT session before changing time source"};
// The three seconds repeat SessionCoordinator::k_stop_deadline in words; change them together.
constexpr error_row k_session_stop_timeout{"session_stop_timeout", "session",
                                           "Session cleanup exceeded three seconds", true,
                                           "Restart the application if audio remains active"};
constexpr error_row k_lease_terminal_during_start{
    "lease_terminal_during_start", "lease",
    "The selected time source became unavailable while STT was starting.", true,
    "Refresh time sources and retry"};

constexpr error_row k_session_step_failed{"session_step_failed", "session",
                                          "A session step failed unexpectedly", true,
                                          "Restart the session"};

// A new row must be added here by hand. Its factory would work without that, but the row would be
// absent from session_error_rows() and so escape the check across tables.
constexpr std::array k_session_rows{k_invalid_endpoint_delay, k_session_source_already_active,
                                    k_session_stop_timeout, k_lease_terminal_during_start,
                                    k_session_step_failed};

}  // namespace

// The span points into a constant with static storage, so callers may keep it for the whole run of
// the program.
std::span<const error_row> session_error_rows() noexcept {
  return k_session_rows;
}

error::AppError invalid_endpoint_delay_error() {
  return error::make_error(k_invalid_endpoint_delay);
}

error::AppError session_source_already_active_error() {
  return error::make_error(k_session_source_already_active);
}

error::AppError session_stop_timeout_error() {
  return error::make_error(k_session_stop_timeout);
}

error::AppError lease_terminal_during_start_error() {
  return error::make_error(k_lease_terminal_during_start);
}

error::AppError session_step_failed_error() {
  return error::make_error(k_session_step_failed);
}

}  // namespace quillora::session
