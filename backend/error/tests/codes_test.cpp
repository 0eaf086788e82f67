#include "backend/error/codes.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillora::error {
namespace {

struct code_case {
  AppError got;
  const char* code;
  const char* source;
  const char* message;
  bool recoverable;
  const char* action;  // nullptr: none
};

// Pages and later checks key on these exact values; the table guards against a copy-paste slip
// between neighbouring rows.
TEST(ErrorCodes, FactoriesMatchTheirRows) {
  const std::string shell = "shell says no";
  const char* tray = "Use the tray menu to retry";
  const char* restore = "Use the tray menu to restore the controls window";
  const char* mic = "Check microphone permission and audio devices";
  const char* sys = "Check system audio permissions and try again";
  const char* new_stt = "Start a new STT session";
  const char* restart = "Restart the session";
  const char* reconnect = "Reconnect the STT session";
  const code_case cases[] = {
      {controls_focus_failed(shell), "controls_focus_failed", "window", "shell says no", true,
       "Use the settings shortcut to retry"},
      {controls_hide_failed(shell), "controls_hide_failed", "window", "shell says no", true, tray},
      {controls_show_failed(shell), "controls_show_failed", "window", "shell says no", true, tray},
      {controls_window_missing(), "controls_window_missing", "window",
       "Controls window is unavailable", true, "Restart the application"},
      {window_position_failed(shell), "window_position_failed", "window", "shell says no", true,
       restore},
      {window_scale_factor_failed(shell), "window_scale_factor_failed", "window", "shell says no",
       true, restore},
      {window_size_failed(shell), "window_size_failed", "window", "shell says no", true, restore},
      {work_area_monitor_failed(shell), "work_area_monitor_failed", "window", "shell says no", true,
       restore},
      {work_area_monitor_missing(), "work_area_monitor_missing", "window",
       "The primary monitor is unavailable", true,
       "Reconnect the display or restart the application"},
      {click_through_failed(shell), "click_through_failed", "overlay", "shell says no", true, tray},
      {overlay_window_missing(), "overlay_window_missing", "overlay",
       "Overlay window is unavailable", true, "Restart the application"},
      {subtitle_preferences_emit_failed(shell), "subtitle_preferences_emit_failed", "overlay",
       "shell says no", true, "Open Settings and retry"},
      {invalid_subtitle_preferences(), "invalid_subtitle_preferences", "settings",
       "Subtitle layout, font size, or visible lines are invalid", true,
       "Reset the subtitle panel and retry"},
      {microphone_capture_failed(shell), "microphone_capture_failed", "audio", "shell says no",
       true, "Check microphone permission and restart capture"},
      {microphone_start_failed(shell), "microphone_start_failed", "audio", "shell says no", true,
       mic},
      {microphone_stop_failed(shell), "microphone_stop_failed", "audio", "shell says no", true,
       mic},
      {synthetic_not_running(shell), "synthetic_not_running", "audio", "shell says no", true, mic},
      {synthetic_start_failed(shell), "synthetic_start_failed", "audio", "shell says no", true,
       mic},
      {synthetic_stop_failed(shell), "synthetic_stop_failed", "audio", "shell says no", true, mic},
      {list_system_sources_failed(shell), "list_system_sources_failed", "system_audio",
       "shell says no", true, sys},
      {system_audio_already_running(), "system_audio_already_running", "system_audio",
       "System audio capture is already running", true, "Stop the active system capture first"},
      {system_audio_capture_failed(shell), "system_audio_capture_failed", "system_audio",
       "shell says no", true, "Check permissions and restart system audio capture"},
      {system_audio_ended("device removed"), "system_audio_ended", "system_audio", "device removed",
       true, "Restart system audio capture"},
      {system_audio_not_running(), "system_audio_not_running", "system_audio",
       "System audio capture is not running", true, "Start system audio capture first"},
      {system_audio_start_failed(shell), "system_audio_start_failed", "system_audio",
       "shell says no", true, sys},
      {system_audio_stop_failed(shell), "system_audio_stop_failed", "system_audio", "shell says no",
       true, sys},
      {unsupported_source_filter(), "unsupported_source_filter", "system_audio",
       "Windows currently captures the default output device only", true,
       "Choose Default system audio"},
      {invalid_endpoint_url(), "invalid_endpoint", "stt", "Relay server URL is invalid", true,
       new_stt},
      {invalid_endpoint_scheme(), "invalid_endpoint", "stt", "Relay server URL must use HTTPS",
       true, new_stt},
      {invalid_sample_rate(), "invalid_sample_rate", "stt", "The audio sample rate is invalid",
       false, restart},
      {operation_cancelled(), "operation_cancelled", "stt", "The STT start was cancelled", false,
       restart},
      {sample_rate_changed_after_key_consumed(), "sample_rate_change_requires_new_key", "stt",
       "The sample rate changed after the single-use key was consumed", false, restart},
      {sample_rate_changed_while_connecting(), "sample_rate_change_requires_new_key", "stt",
       "The sample rate changed while the single-use key was connecting", false, restart},
      {single_use_key_disconnected(), "single_use_key_disconnected", "stt",
       "The single-use STT connection ended", false, restart},
      {soniox_invalid_message("incomplete JSON"), "soniox_invalid_message", "stt",
       "Invalid Soniox response: incomplete JSON", true, reconnect},
      {soniox_invalid_result("missing field `x`"), "soniox_invalid_result", "stt",
       "Invalid Soniox result: missing field `x`", true, reconnect},
      {stt_close_timeout(), "stt_close_timeout", "stt",
       "The STT connection did not close before the teardown deadline", false, restart},
      {stt_command_failed("closed"), "stt_command_failed", "stt", "closed", true, reconnect},
      {stt_config_failed("bad"), "stt_config_failed", "stt", "bad", true, reconnect},
      {stt_config_send_failed("reset"), "stt_config_send_failed", "stt", "reset", true, reconnect},
      {stt_connect_failed("refused"), "stt_connect_failed", "stt", "refused", true, reconnect},
      {stt_connect_teardown_failed(), "stt_connect_teardown_failed", "stt",
       "The STT connection teardown failed", false, restart},
      {stt_connect_timeout(), "stt_connect_timeout", "stt",
       "The STT connection timed out before the handshake completed", false, restart},
      {stt_lifecycle_failed(), "stt_lifecycle_failed", "stt", "The STT lifecycle operation failed",
       false, restart},
      {stt_not_connected(), "stt_not_connected", "stt", "The STT WebSocket is not connected", true,
       reconnect},
      {stt_not_ready(), "stt_not_ready", "stt", "STT connection did not become ready", true,
       nullptr},
      {stt_read_failed("eof"), "stt_read_failed", "stt", "eof", true, reconnect},
      {stt_write_failed("broken pipe"), "stt_write_failed", "stt", "broken pipe", true, reconnect},
      {temp_key_expiry_invalid(), "temp_key_invalid_response", "stt",
       "Temporary key expiry is invalid", false, nullptr},
      {temp_key_response_unreadable(), "temp_key_invalid_response", "stt",
       "Temporary key response could not be read", true, new_stt},
      {temp_key_response_too_large(), "temp_key_invalid_response", "stt",
       "Temporary key response exceeds 64 KiB", true, new_stt},
      {temp_key_response_invalid(), "temp_key_invalid_response", "stt",
       "Temporary key response is invalid", true, new_stt},
      {temp_key_request_status(403), "temp_key_request_failed", "stt",
       "Temporary key request returned HTTP 403", true, new_stt},
      {temp_key_client_failed(), "temp_key_request_failed", "stt", "Temporary key client failed",
       true, new_stt},
      {temp_key_request_failed(), "temp_key_request_failed", "stt", "Temporary key request failed",
       true, new_stt},
      {invalid_endpoint_delay(), "invalid_endpoint_delay", "session",
       "Endpoint delay must be between 500 and 3000 ms", true, "Choose a supported delay"},
      {session_source_already_active(), "session_source_already_active", "session",
       "A different STT time source is already active.", true,
       "Stop the current STT session before changing time source"},
      {session_stop_timeout(), "session_stop_timeout", "session",
       "Session cleanup exceeded three seconds", true,
       "Restart the application if audio remains active"},
      {lease_invalid_response(), "invalid_response", "lease",
       "The server returned an invalid response.", false, "Sign in and start a new STT session"},
      {device_auth_unavailable(), "authentication_required", "auth",
       "Device authentication is unavailable", false, nullptr},
      {authentication_required(), "authentication_required", "auth",
       "Sign in before starting a session", false, nullptr},
      {auth_service_error("poll_denied", "The request was denied"), "poll_denied", "auth",
       "The request was denied", true, nullptr},
      {edge_usage_unavailable(), "invalid_configuration", "usage", "Edge usage is unavailable",
       false, "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.got.code, c.code);
    EXPECT_EQ(c.got.source, c.source);
    EXPECT_EQ(c.got.message, c.message);
    EXPECT_EQ(c.got.recoverable, c.recoverable);
    if (c.action) {
      EXPECT_EQ(c.got.suggested_action, c.action);
    } else {
      EXPECT_EQ(c.got.suggested_action, std::nullopt);
    }
  }
}

TEST(ErrorCodes, TransportAndProviderTextsAreRedacted) {
  const std::string leaky =
      "handshake failed: Authorization: Bearer temp:sk-123 api_key=abc&x=1 done";
  const std::string clean = "handshake failed: Authorization: [REDACTED] api_key=[REDACTED] done";
  EXPECT_EQ(stt_connect_failed(leaky).message, clean);
  EXPECT_EQ(stt_command_failed(leaky).message, clean);
  EXPECT_EQ(stt_config_failed(leaky).message, clean);
  EXPECT_EQ(stt_config_send_failed(leaky).message, clean);
  EXPECT_EQ(stt_read_failed(leaky).message, clean);
  EXPECT_EQ(stt_write_failed(leaky).message, clean);
  EXPECT_EQ(soniox_provider_error("401", leaky).message, clean);
  // The reader's own description is not redacted (it never holds the key).
  EXPECT_EQ(soniox_invalid_result("temp:x").message, "Invalid Soniox result: temp:x");
}

TEST(ErrorCodes, ProviderErrorCodeAndFallbackMessage) {
  const auto with_message = soniox_provider_error("unknown", "Key temp:abc expired");
  EXPECT_EQ(with_message.code, "soniox_unknown");
  EXPECT_EQ(with_message.source, "stt");
  EXPECT_EQ(with_message.message, "Key temp:[REDACTED] expired");
  EXPECT_TRUE(with_message.recoverable);
  EXPECT_EQ(with_message.suggested_action, "Reconnect with a fresh temporary key");

  const auto without = soniox_provider_error("null", std::nullopt);
  EXPECT_EQ(without.code, "soniox_null");
  EXPECT_EQ(without.message, "Soniox realtime request failed");
}

TEST(ErrorCodes, UsageErrorsAreRecoverableOnlyForNetworkError) {
  struct usage_case {
    const char* code;
    bool recoverable;
  };
  const usage_case cases[] = {{"network_error", true},
                              {"Network_error", false},
                              {"network_error ", false},
                              {"lease_exhausted", false}};
  for (const auto& c : cases) {
    const auto e = usage_service_error(c.code, "Usage failed");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.source, "usage");
    EXPECT_EQ(e.message, "Usage failed");
    EXPECT_EQ(e.recoverable, c.recoverable) << c.code;
    EXPECT_EQ(e.suggested_action, "Sign in and start a new session");
  }
}

}  // namespace
}  // namespace quillora::error
