#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/json/sinks.hpp"
#include "system-audio/system_audio_backend.hpp"

// The records that only the pages use, handed to them as command results and event payloads, with
// their compact JSON forms. Each form writes its keys in the order its members are declared
// here (the camelCase key beside each member), never through a sorted map; texts are raw UTF-8
// with only quotes, backslashes and control characters escaped. The records other modules own
// keep their forms beside them: the session snapshot's in backend/session/session_snapshot.hpp,
// the entitlement list's in backend/entitlement/account_entitlement.hpp, the text-to-speech
// status's in backend/tts/tts_status.hpp, the desktop sign-in state's in
// backend/auth/desktop_auth_snapshot.hpp, the speech-to-text items' in
// backend/stt/stt_event_json.hpp, the error's in backend/error/app_error.hpp.
//
// Writing only appends to the text; it fails only when the text cannot grow (std::bad_alloc).
namespace quillora::page_protocol {

// The overlay's two flags; both true at start.
struct OverlayState {
  bool click_through = true;      // "clickThrough"
  bool status_ui_visible = true;  // "statusUiVisible": the controls bar is shown

  friend bool operator==(const OverlayState&, const OverlayState&) = default;
};

// The subtitle panel's preferences, passed on to the overlay exactly as the controls window sent
// them (the accepted values are checked by the command that forwards them, not here).
struct SubtitlePreferences {
  std::string layout;               // "layout"
  std::uint32_t font_size = 0;      // "fontSize"
  std::uint32_t visible_lines = 0;  // "visibleLines"
  bool reset = false;               // "reset": put the panel back to its default place and size

  friend bool operator==(const SubtitlePreferences&, const SubtitlePreferences&) = default;
};

// The reader's table, named "struct SubtitlePreferences": object form with all four keys required
// (other keys ignored, a repeated key refused), or an array of exactly four elements in key order.
void describe(json::record<SubtitlePreferences>& r);

// What the capture side of this platform offers.
struct PlatformCapabilities {
  std::string platform;                       // "platform"
  bool system_audio_supported = false;        // "systemAudioSupported"
  std::string system_audio_label;             // "systemAudioLabel"
  bool application_filter_supported = false;  // "applicationFilterSupported"

  friend bool operator==(const PlatformCapabilities&, const PlatformCapabilities&) = default;
};

// The values the product reports: "windows" (on every build: services and pages take the product
// for the Windows one), true, the label of the system-audio back end that runs, false.
[[nodiscard]] PlatformCapabilities product_platform_capabilities(std::string system_audio_label);

void append_overlay_state(std::string& out, const OverlayState& state);
void append_subtitle_preferences(std::string& out, const SubtitlePreferences& preferences);
void append_system_audio_source(std::string& out, const system_audio::SystemAudioSource& source);
void append_platform_capabilities(std::string& out, const PlatformCapabilities& capabilities);

// The command results' bodies and the event payloads as JSON text. The lists are arrays in the
// order given, [] when empty.
[[nodiscard]] std::string to_json(const OverlayState& state);
[[nodiscard]] std::string to_json(const SubtitlePreferences& preferences);
[[nodiscard]] std::string to_json(const PlatformCapabilities& capabilities);
// The system-audio back end's source list: {"id","name","bundleId"} each, "bundleId" null when
// absent.
[[nodiscard]] std::string to_json(const std::vector<system_audio::SystemAudioSource>& sources);

// The payload of "controls://settings": a bare boolean (true opens the settings panel).
[[nodiscard]] std::string controls_settings_json(bool open);

}  // namespace quillora::page_protocol
