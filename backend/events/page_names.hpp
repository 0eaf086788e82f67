#pragma once

#include <string_view>

// The labels of the windows and the names of the events the application core sends to their
// pages: one copy for every sender.
namespace quillora::events {

inline constexpr std::string_view k_overlay_label = "overlay";
inline constexpr std::string_view k_controls_label = "controls";
// The hidden window that plays speech; reloaded after a playback failure.
inline constexpr std::string_view k_audio_label = "audio";

inline constexpr std::string_view k_stt_connection_event = "stt://connection";
inline constexpr std::string_view k_stt_result_event = "stt://result";
inline constexpr std::string_view k_subtitle_update_event = "subtitle://update";
inline constexpr std::string_view k_app_error_event = "app://error";
inline constexpr std::string_view k_tts_state_event = "tts://state";
inline constexpr std::string_view k_overlay_state_event = "overlay://state";
inline constexpr std::string_view k_subtitle_preferences_event = "preferences://subtitle";
inline constexpr std::string_view k_controls_settings_event = "controls://settings";
inline constexpr std::string_view k_auth_state_event = "auth://state";
inline constexpr std::string_view k_usage_state_event = "usage://state";
inline constexpr std::string_view k_usage_exhausted_event = "usage://exhausted";

}  // namespace quillora::events
