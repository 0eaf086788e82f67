#pragma once

#include <span>

#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"

// The errors the session coordinator and its settings raise. Each factory builds its error from
// one row of `session_error_rows()`. The start's "STT connection did not become ready" belongs to
// the speech-to-text side (`stt::stt_not_ready`). Pure and thread-safe.
namespace quillora::session {

// Every row of the table, for the check across all modules' tables.
[[nodiscard]] std::span<const error::error_row> session_error_rows() noexcept;

// "invalid_endpoint_delay": the endpoint delay lies outside 500 to 3000 ms.
[[nodiscard]] error::AppError invalid_endpoint_delay_error();
// "session_source_already_active": a start names another time source than the session's.
[[nodiscard]] error::AppError session_source_already_active_error();
// "session_stop_timeout": the stop's clean-up did not finish within its three seconds.
[[nodiscard]] error::AppError session_stop_timeout_error();
// "lease_terminal_during_start": the start was invalidated while it ran.
[[nodiscard]] error::AppError lease_terminal_during_start_error();
// "session_step_failed": a step of a start or a stop threw instead of returning its result. The
// exception's own text never goes into it (it could hold anything, a key included).
[[nodiscard]] error::AppError session_step_failed_error();

}  // namespace quillora::session
