#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "backend/commands/command_context.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"
#include "backend/tts/tts_status.hpp"

// What several commands share that needs only the command context: the errors of a sign-in or
// usage service that start-up left out, and the text-to-speech status two commands return.
namespace quillora::commands {

// A device sign-in failure for the pages: its code and message, source "auth", recoverable
// exactly when the code is "network_error", "Retry device sign-in". The HTTP status is dropped.
[[nodiscard]] error::AppError app_error_from_device_auth(device_auth::EdgeError error);

// For a context without a device-auth manager: the kept reason through
// `app_error_from_device_auth` (the context keeps its own copy), else "invalid_configuration"
// "Device authentication is unavailable", not recoverable, "Configure SUPABASE_FUNCTIONS_URL".
[[nodiscard]] error::AppError device_auth_unavailable_error(const command_context& context);

// For a context without a usage manager: the kept reason with source "usage", not recoverable and
// "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL" (status unused), else
// "invalid_configuration" "Usage management is unavailable" without a suggested action.
[[nodiscard]] error::AppError usage_management_unavailable_error(const command_context& context);

// The manager's status with the context's route table copied in. The manager's lock and the
// table's lock are taken one after the other, never together, so a change between the two reads
// can show in one part only. Runs in command tasks.
[[nodiscard]] boost::asio::awaitable<tts::TtsStatus> tts_status_snapshot(
    const command_context& context);

// The errors of this file's fixed rows, for the check across all tables.
[[nodiscard]] std::span<const error::error_row> state_helper_error_rows() noexcept;

}  // namespace quillora::commands
