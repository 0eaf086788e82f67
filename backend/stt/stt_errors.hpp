#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"

// The errors the speech-to-text side raises: the provider connection, its messages, the
// temporary-key request and the manager. Each factory builds its error from one row of
// `stt_error_rows()`. Factories that take `text` carry the text of the lower error. Every message
// is redacted (AppError's constructors do it): transport and provider texts may quote a key, and
// the reader's messages quote the values it saw. Pure and thread-safe.
namespace quillora::stt {

// Every row of the table, for the check across all modules' tables.
[[nodiscard]] std::span<const error::error_row> stt_error_rows() noexcept;

// --- relay and temporary key ---
error::AppError invalid_endpoint_url();     // invalid_endpoint "Relay server URL is invalid"
error::AppError invalid_endpoint_scheme();  // invalid_endpoint "Relay server URL must use HTTPS"
error::AppError edge_usage_unavailable();   // invalid_configuration, source usage
error::AppError lease_invalid_response();   // invalid_response, source lease
error::AppError temp_key_expiry_invalid();  // the four temp_key_invalid_response rows
error::AppError temp_key_response_unreadable();
error::AppError temp_key_response_too_large();
error::AppError temp_key_response_invalid();
error::AppError temp_key_request_status(unsigned status);  // "... returned HTTP {status}"
error::AppError temp_key_client_failed();                  // the three temp_key_request_failed
error::AppError temp_key_request_failed();

// --- provider connection and messages ---
error::AppError stt_connect_failed(std::string text);      // redacted
error::AppError stt_config_send_failed(std::string text);  // redacted
error::AppError stt_command_failed(std::string text);      // redacted
error::AppError stt_read_failed(std::string text);         // redacted
error::AppError stt_write_failed(std::string text);        // redacted
error::AppError stt_not_connected();
// "Invalid Soniox response: {reader_error}" / "Invalid Soniox result: {reader_error}", redacted:
// the reader's text may quote a string it saw ("invalid type: string \"...\"").
error::AppError soniox_invalid_message(std::string_view reader_error);
error::AppError soniox_invalid_result(std::string_view reader_error);
// Code "soniox_" + `provider_code`; the provider's message (or "Soniox realtime request failed"
// when it sent none), redacted.
error::AppError soniox_provider_error(std::string_view provider_code,
                                      std::optional<std::string> provider_message);

// --- manager ---
error::AppError invalid_sample_rate();
error::AppError operation_cancelled();
error::AppError sample_rate_changed_after_key_consumed();  // sample_rate_change_requires_new_key
error::AppError sample_rate_changed_while_connecting();    // sample_rate_change_requires_new_key
error::AppError single_use_key_disconnected();
error::AppError stt_close_timeout();
error::AppError stt_connect_teardown_failed();
error::AppError stt_connect_timeout();
error::AppError stt_lifecycle_failed();
error::AppError stt_not_ready();

}  // namespace quillora::stt
