/*
 * Maps each named failure to a finished error with its source, recoverable flag and hint. A fixed
 * sentence goes through create, a text known only at run time through with_message, and a
 * service's own code and message through from_service; all three redact the message but not the
 * code or the hint. The functions keep no state and can be called in any order. Several failures
 * share one code and differ in message, so a code does not always identify the factory that made
 * the error.
 */
#include "backend/error/codes.hpp"

#include <utility>

#include "backend/error/redaction.hpp"

namespace quillora::error {

namespace {

// Values of the error's source field. The pages see these spellings, so changing one changes the
// payload of each factory that uses it.
constexpr std::string_view k_window = "window";
constexpr std::string_view k_overlay = "overlay";
constexpr std::string_view k_settings = "settings";
constexpr std::string_view k_audio = "audio";
constexpr std::string_view k_system_audio = "system_audio";
constexpr std::string_view k_stt = "stt";
constexpr std::string_view k_session = "session";
constexpr std::string_view k_lease = "lease";
constexpr std::string_view k_auth = "auth";
constexpr std::string_view k_usage = "usage";

// Hints used by more than one factory, so editing one rewords several errors at once;
// k_restore_controls, for example, serves four window errors. Hints with a single use are written
// out at the call.
constexpr std::string_view k_tray_retry = "Use the tray menu to retry";
constexpr std::string_view k_restore_controls = "Use the tray menu to restore the controls window";
constexpr std::string_view k_restart_application = "Restart the application";
// In this file the hints to start a new STT session or to reconnect go with recoverable = true,
// and k_restart_session goes with false. Keep the pairing when adding an error.
constexpr std::string_view k_new_stt_session = "Start a new STT session";
constexpr std::string_view k_restart_session = "Restart the session";
constexpr std::string_view k_reconnect_stt = "Reconnect the STT session";

// Shared path of six STT errors below: source, hint and recoverable flag are the same, so just the
// code and the text vary. The text is redacted here, before the error is built, and with_message
// applies redaction to what it receives as well.
AppError redacted(std::string_view code, std::string text) {
  return AppError::with_message(code, k_stt, redact_sensitive_text(text), true, k_reconnect_stt);
}

}  // namespace

// --- window ---

AppError controls_focus_failed(std::string text) {
  return AppError::with_message("controls_focus_failed", k_window, std::move(text), true,
                                "Use the settings shortcut to retry");
}
AppError controls_hide_failed(std::string text) {
  return AppError::with_message("controls_hide_failed", k_window, std::move(text), true,
                                k_tray_retry);
}
AppError controls_show_failed(std::string text) {
  return AppError::with_message("controls_show_failed", k_window, std::move(text), true,
                                k_tray_retry);
}
// There is no underlying error to quote, so the text is fixed. The flag is true although the hint
// asks for a restart: recoverable does not promise that a plain retry will work.
AppError controls_window_missing() {
  return AppError::create("controls_window_missing", k_window, "Controls window is unavailable",
                          true, k_restart_application);
}
// The position, scale factor, size and monitor failures share one hint, so the code and the quoted
// text are what tell them apart.
AppError window_position_failed(std::string text) {
  return AppError::with_message("window_position_failed", k_window, std::move(text), true,
                                k_restore_controls);
}
AppError window_scale_factor_failed(std::string text) {
  return AppError::with_message("window_scale_factor_failed", k_window, std::move(text), true,
                                k_restore_controls);
}
AppError window_size_failed(std::string text) {
  return AppError::with_message("window_size_failed", k_window, std::move(text), true,
                                k_restore_controls);
}
AppError work_area_monitor_failed(std::string text) {
  return AppError::with_message("work_area_monitor_failed", k_window, std::move(text), true,
                                k_restore_controls);
}
AppError work_area_monitor_missing() {
  return AppError::create("work_area_monitor_missing", k_window,
                          "The primary monitor is unavailable", true,
                          "Reconnect the display or restart the application");
}

// --- overlay and settings ---

AppError click_through_failed(std::string text) {
  return AppError::with_message("click_through_failed", k_overlay, std::move(text), true,
                                k_tray_retry);
}
AppError overlay_window_missing() {
  return AppError::create("overlay_window_missing", k_overlay, "Overlay window is unavailable",
                          true, k_restart_application);
}
AppError subtitle_preferences_emit_failed(std::string text) {
  return AppError::with_message("subtitle_preferences_emit_failed", k_overlay, std::move(text),
                                true, "Open Settings and retry");
}
// Filed under settings, unlike the emit failure above, because the values themselves are at fault
// and not their delivery. The message does not say which of the three was wrong.
AppError invalid_subtitle_preferences() {
  return AppError::create("invalid_subtitle_preferences", k_settings,
                          "Subtitle layout, font size, or visible lines are invalid", true,
                          "Reset the subtitle panel and retry");
}

// --- audio ---

AppError microphone_capture_failed(std::string text) {
  return AppError::with_message("microphone_capture_failed", k_audio, std::move(text), true,
                                "Check microphone permission and restart capture");
}
AppError microphone_start_failed(std::string text) {
  return AppError::with_message("microphone_start_failed", k_audio, std::move(text), true,
                                k_microphone_devices_action);
}
AppError microphone_stop_failed(std::string text) {
  return AppError::with_message("microphone_stop_failed", k_audio, std::move(text), true,
                                k_microphone_devices_action);
}
AppError synthetic_not_running(std::string text) {
  return AppError::with_message("synthetic_not_running", k_audio, std::move(text), true,
                                k_microphone_devices_action);
}
AppError synthetic_start_failed(std::string text) {
  return AppError::with_message("synthetic_start_failed", k_audio, std::move(text), true,
                                k_microphone_devices_action);
}
AppError synthetic_stop_failed(std::string text) {
  return AppError::with_message("synthetic_stop_failed", k_audio, std::move(text), true,
                                k_microphone_devices_action);
}

// --- system_audio ---

AppError list_system_sources_failed(std::string text) {
  return AppError::with_message("list_system_sources_failed", k_system_audio, std::move(text), true,
                                k_system_audio_permissions_action);
}
AppError system_audio_already_running() {
  return AppError::create("system_audio_already_running", k_system_audio,
                          "System audio capture is already running", true,
                          "Stop the active system capture first");
}
AppError system_audio_capture_failed(std::string text) {
  return AppError::with_message("system_audio_capture_failed", k_system_audio, std::move(text),
                                true, "Check permissions and restart system audio capture");
}
// The stop reason becomes the message with no prefix, so an empty reason gives an error with an
// empty message.
AppError system_audio_ended(std::string stop_reason) {
  return AppError::with_message("system_audio_ended", k_system_audio, std::move(stop_reason), true,
                                "Restart system audio capture");
}
AppError system_audio_not_running() {
  return AppError::create("system_audio_not_running", k_system_audio,
                          "System audio capture is not running", true,
                          "Start system audio capture first");
}
AppError system_audio_start_failed(std::string text) {
  return AppError::with_message("system_audio_start_failed", k_system_audio, std::move(text), true,
                                k_system_audio_permissions_action);
}
AppError system_audio_stop_failed(std::string text) {
  return AppError::with_message("system_audio_stop_failed", k_system_audio, std::move(text), true,
                                k_system_audio_permissions_action);
}
AppError unsupported_source_filter() {
  return AppError::create("unsupported_source_filter", k_system_audio,
                          "Windows currently captures the default output device only", true,
                          "Choose Default system audio");
}

// --- stt ---

AppError invalid_endpoint_url() {
  // Shares the code invalid_endpoint with the next factory, which is for a scheme other than
  // HTTPS. A reader that matches on the code alone treats the two alike.
  return AppError::create("invalid_endpoint", k_stt, "Relay server URL is invalid", true,
                          k_new_stt_session);
}
AppError invalid_endpoint_scheme() {
  return AppError::create("invalid_endpoint", k_stt, "Relay server URL must use HTTPS", true,
                          k_new_stt_session);
}
AppError invalid_sample_rate() {
  return AppError::create("invalid_sample_rate", k_stt, "The audio sample rate is invalid", false,
                          k_restart_session);
}
AppError operation_cancelled() {
  return AppError::create("operation_cancelled", k_stt, "The STT start was cancelled", false,
                          k_restart_session);
}
// A single-use key cannot be spent twice, so reconnecting with the old one would not help and the
// flag is false. The next factory has the same code and covers a rate change while the key was
// still connecting.
AppError sample_rate_changed_after_key_consumed() {
  return AppError::create("sample_rate_change_requires_new_key", k_stt,
                          "The sample rate changed after the single-use key was consumed", false,
                          k_restart_session);
}
AppError sample_rate_changed_while_connecting() {
  return AppError::create("sample_rate_change_requires_new_key", k_stt,
                          "The sample rate changed while the single-use key was connecting", false,
                          k_restart_session);
}
AppError single_use_key_disconnected() {
  return AppError::create("single_use_key_disconnected", k_stt,
                          "The single-use STT connection ended", false, k_restart_session);
}
// The sentence is joined first and with_message then redacts all of it. A reader error of
// "unexpected end" gives "Invalid Soniox response: unexpected end"; an empty one leaves the bare
// prefix.
AppError soniox_invalid_message(std::string_view reader_error) {
  return AppError::with_message("soniox_invalid_message", k_stt,
                                "Invalid Soniox response: " + std::string(reader_error), true,
                                k_reconnect_stt);
}
AppError soniox_invalid_result(std::string_view reader_error) {
  return AppError::with_message("soniox_invalid_result", k_stt,
                                "Invalid Soniox result: " + std::string(reader_error), true,
                                k_reconnect_stt);
}
// The code is built from the provider's, so the set of possible codes is open: "429" gives
// "soniox_429" and an empty one gives "soniox_". It is neither redacted nor checked for its form.
AppError soniox_provider_error(std::string_view provider_code,
                               std::optional<std::string> provider_message) {
  // The fallback covers an absent message only; a present but empty string is kept and gives an
  // empty message.
  std::string message = provider_message ? std::move(*provider_message)
                                         : std::string("Soniox realtime request failed");
  return AppError::with_message("soniox_" + std::string(provider_code), k_stt,
                                redact_sensitive_text(message), true,
                                "Reconnect with a fresh temporary key");
}
AppError stt_close_timeout() {
  return AppError::create("stt_close_timeout", k_stt,
                          "The STT connection did not close before the teardown deadline", false,
                          k_restart_session);
}
AppError stt_command_failed(std::string text) {
  return redacted("stt_command_failed", std::move(text));
}
AppError stt_config_failed(std::string text) {
  return redacted("stt_config_failed", std::move(text));
}
AppError stt_config_send_failed(std::string text) {
  return redacted("stt_config_send_failed", std::move(text));
}
AppError stt_connect_failed(std::string text) {
  return redacted("stt_connect_failed", std::move(text));
}
AppError stt_connect_teardown_failed() {
  return AppError::create("stt_connect_teardown_failed", k_stt,
                          "The STT connection teardown failed", false, k_restart_session);
}
AppError stt_connect_timeout() {
  return AppError::create("stt_connect_timeout", k_stt,
                          "The STT connection timed out before the handshake completed", false,
                          k_restart_session);
}
AppError stt_lifecycle_failed() {
  return AppError::create("stt_lifecycle_failed", k_stt, "The STT lifecycle operation failed",
                          false, k_restart_session);
}
AppError stt_not_connected() {
  return AppError::create("stt_not_connected", k_stt, "The STT WebSocket is not connected", true,
                          k_reconnect_stt);
}
// Passes no action, so the payload carries null for suggestedAction. The error is still
// recoverable, so a page cannot infer the flag from the presence of a hint.
AppError stt_not_ready() {
  return AppError::create("stt_not_ready", k_stt, "STT connection did not become ready", true);
}
AppError stt_read_failed(std::string text) {
  return redacted("stt_read_failed", std::move(text));
}
AppError stt_write_failed(std::string text) {
  return redacted("stt_write_failed", std::move(text));
}
// The one temp_key_invalid_response error that is not recoverable, and it has no hint; the other
// three with that code are recoverable. Read the flag from the error and do not derive it from the
// code.
AppError temp_key_expiry_invalid() {
  return AppError::create("temp_key_invalid_response", k_stt, "Temporary key expiry is invalid",
                          false);
}
AppError temp_key_response_unreadable() {
  return AppError::create("temp_key_invalid_response", k_stt,
                          "Temporary key response could not be read", true, k_new_stt_session);
}
// The limit is only words here. It has to match the limit enforced where the response is read, so
// change both together.
AppError temp_key_response_too_large() {
  return AppError::create("temp_key_invalid_response", k_stt,
                          "Temporary key response exceeds 64 KiB", true, k_new_stt_session);
}
AppError temp_key_response_invalid() {
  return AppError::create("temp_key_invalid_response", k_stt, "Temporary key response is invalid",
                          true, k_new_stt_session);
}
// Built at run time because the status varies: 503 gives "Temporary key request returned HTTP
// 503". The two fixed-text errors below share the code but report no status.
AppError temp_key_request_status(unsigned status) {
  return AppError::with_message("temp_key_request_failed", k_stt,
                                "Temporary key request returned HTTP " + std::to_string(status),
                                true, k_new_stt_session);
}
AppError temp_key_client_failed() {
  return AppError::create("temp_key_request_failed", k_stt, "Temporary key client failed", true,
                          k_new_stt_session);
}
AppError temp_key_request_failed() {
  return AppError::create("temp_key_request_failed", k_stt, "Temporary key request failed", true,
                          k_new_stt_session);
}

// --- session ---

AppError invalid_endpoint_delay() {
  // The range is part of the text and is not checked here, so it must follow the check that raises
  // this error.
  return AppError::create("invalid_endpoint_delay", k_session,
                          "Endpoint delay must be between 500 and 3000 ms", true,
                          "Choose a supported delay");
}
AppError session_source_already_active() {
  return AppError::create("session_source_already_active", k_session,
                          "A different STT time source is already active.", true,
                          "Stop the current STT session before changing time source");
}
AppError session_stop_timeout() {
  return AppError::create("session_stop_timeout", k_session,
                          "Session cleanup exceeded three seconds", true,
                          "Restart the application if audio remains active");
}

// --- lease ---

AppError lease_invalid_response() {
  return AppError::create("invalid_response", k_lease, "The server returned an invalid response.",
                          false, "Sign in and start a new STT session");
}

// --- auth ---

AppError device_auth_unavailable() {
  // Both authentication_required errors are not recoverable and carry no hint, so the message
  // alone separates them.
  return AppError::create("authentication_required", k_auth, "Device authentication is unavailable",
                          false);
}
AppError authentication_required() {
  return AppError::create("authentication_required", k_auth, "Sign in before starting a session",
                          false);
}
// Recoverable whatever the service code is, since the code is not tested as it is in
// usage_service_error, and no hint is given.
AppError auth_service_error(const std::string& code, std::string message) {
  return AppError::from_service(code, k_auth, std::move(message), true);
}

// --- usage ---

AppError edge_usage_unavailable() {
  return AppError::create("invalid_configuration", k_usage, "Edge usage is unavailable", false,
                          "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL");
}
// The code is compared for an exact match: "network_error" gives true, while "quota_exceeded" or
// an empty code gives false. The sign-in hint is attached in both cases.
AppError usage_service_error(const std::string& code, std::string message) {
  return AppError::from_service(code, k_usage, std::move(message), code == "network_error",
                                "Sign in and start a new session");
}

}  // namespace quillora::error
