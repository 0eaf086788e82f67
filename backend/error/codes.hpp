#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/error/app_error.hpp"

// Named factories for the errors raised by the application core, audio capture and the live
// session, so callers raise them by name and the pages always see the same code, source, message,
// recoverable flag and suggested action. Parameters named `text` take the text form of the
// underlying error at run time. Factories whose message must be redacted (transport and provider
// errors) apply redact_sensitive_text themselves.
namespace quillora::error {

// --- window ---
AppError controls_focus_failed(std::string text);
AppError controls_hide_failed(std::string text);
AppError controls_show_failed(std::string text);
AppError controls_window_missing();
AppError window_position_failed(std::string text);
AppError window_scale_factor_failed(std::string text);
AppError window_size_failed(std::string text);
AppError work_area_monitor_failed(std::string text);
AppError work_area_monitor_missing();

// --- overlay and settings ---
AppError click_through_failed(std::string text);
AppError overlay_window_missing();
AppError subtitle_preferences_emit_failed(std::string text);
AppError invalid_subtitle_preferences();

// The suggested actions of the microphone's and the system audio's start, stop and list errors.
inline constexpr std::string_view k_microphone_devices_action =
    "Check microphone permission and audio devices";
inline constexpr std::string_view k_system_audio_permissions_action =
    "Check system audio permissions and try again";

// --- audio ---
AppError microphone_capture_failed(std::string text);
AppError microphone_start_failed(std::string text);
AppError microphone_stop_failed(std::string text);
AppError synthetic_not_running(std::string text);
AppError synthetic_start_failed(std::string text);
AppError synthetic_stop_failed(std::string text);

// --- system_audio ---
AppError list_system_sources_failed(std::string text);
AppError system_audio_already_running();
AppError system_audio_capture_failed(std::string text);
AppError system_audio_ended(std::string stop_reason);
AppError system_audio_not_running();
AppError system_audio_start_failed(std::string text);
AppError system_audio_stop_failed(std::string text);
AppError unsupported_source_filter();

// --- stt ---
AppError invalid_endpoint_url();     // invalid_endpoint: "Relay server URL is invalid"
AppError invalid_endpoint_scheme();  // invalid_endpoint: "Relay server URL must use HTTPS"
AppError invalid_sample_rate();
AppError operation_cancelled();
AppError sample_rate_changed_after_key_consumed();  // sample_rate_change_requires_new_key
AppError sample_rate_changed_while_connecting();    // sample_rate_change_requires_new_key
AppError single_use_key_disconnected();
// "Invalid Soniox response: {reader_error}" / "Invalid Soniox result: {reader_error}"; not
// redacted.
AppError soniox_invalid_message(std::string_view reader_error);
AppError soniox_invalid_result(std::string_view reader_error);
// Code "soniox_" + `provider_code`; the provider's message (or "Soniox realtime request failed"
// when it sent none), redacted.
AppError soniox_provider_error(std::string_view provider_code,
                               std::optional<std::string> provider_message);
AppError stt_close_timeout();
AppError stt_command_failed(std::string text);      // redacted
AppError stt_config_failed(std::string text);       // redacted
AppError stt_config_send_failed(std::string text);  // redacted
AppError stt_connect_failed(std::string text);      // redacted
AppError stt_connect_teardown_failed();
AppError stt_connect_timeout();
AppError stt_lifecycle_failed();
AppError stt_not_connected();
AppError stt_not_ready();
AppError stt_read_failed(std::string text);   // redacted
AppError stt_write_failed(std::string text);  // redacted
AppError temp_key_expiry_invalid();           // temp_key_invalid_response
AppError temp_key_response_unreadable();      // temp_key_invalid_response
AppError temp_key_response_too_large();       // temp_key_invalid_response
AppError temp_key_response_invalid();         // temp_key_invalid_response
AppError temp_key_request_status(
    unsigned status);                // temp_key_request_failed, "... returned HTTP {status}"
AppError temp_key_client_failed();   // temp_key_request_failed
AppError temp_key_request_failed();  // temp_key_request_failed

// --- session ---
AppError invalid_endpoint_delay();
AppError session_source_already_active();
AppError session_stop_timeout();

// --- lease ---
AppError lease_invalid_response();  // invalid_response: "The server returned an invalid response."

// --- auth ---
AppError
device_auth_unavailable();  // authentication_required: "Device authentication is unavailable"
AppError authentication_required();  // authentication_required: "Sign in before starting a session"
// A device sign-in error met while starting a session: its code and message pass through.
AppError auth_service_error(const std::string& code, std::string message);

// --- usage ---
AppError edge_usage_unavailable();  // invalid_configuration: "Edge usage is unavailable"
// A usage-metering error: its code and message pass through; recoverable only for "network_error".
AppError usage_service_error(const std::string& code, std::string message);

}  // namespace quillora::error
