#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/json/sinks.hpp"

// The records that the application core hands to the pages as command results and event payloads,
// with their compact JSON forms. Each form writes its keys in the order its members are declared
// here (the camelCase key beside each member), never through a sorted map; texts are raw UTF-8
// with only quotes, backslashes and control characters escaped. The session snapshot's form is
// in backend/session/session_snapshot.hpp, the entitlement list's in account_entitlement.hpp, the
// speech-to-text items' in backend/stt/stt_event_json.hpp, the error's in
// backend/error/app_error.hpp.
//
// Writing only appends to the text; it fails only when the text cannot grow (std::bad_alloc).
namespace quillora::app_shell {

// Where a spoken translation of one language goes. JSON "mute", "speaker", "earphone".
enum class TtsOutputRoute { mute, speaker, earphone };

[[nodiscard]] std::string_view to_string(TtsOutputRoute route) noexcept;

// The reader's table: exactly the three texts; any other string is an "unknown variant" listing
// `mute`, `speaker` and `earphone`, a value that is not a string expects "variant identifier".
void describe(json::variants<TtsOutputRoute>& v);

// The text-to-speech state shown by the controls window.
struct TtsStatus {
  bool enabled = false;            // "enabled"
  bool is_playing = false;         // "isPlaying": a clip is being synthesised or played
  std::uint64_t queue_length = 0;  // "queueLength"
  // "routeSettings": one key per language code, in ascending byte order; {} when empty.
  std::map<std::string, TtsOutputRoute> route_settings;

  friend bool operator==(const TtsStatus&, const TtsStatus&) = default;
};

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

// One application that plays sound, as the source list shows it.
struct SystemAudioSource {
  std::string id;                        // "id"
  std::string name;                      // "name"
  std::optional<std::string> bundle_id;  // "bundleId": null when absent

  friend bool operator==(const SystemAudioSource&, const SystemAudioSource&) = default;
};

// What the capture side of this platform offers.
struct PlatformCapabilities {
  std::string platform;                       // "platform"
  bool system_audio_supported = false;        // "systemAudioSupported"
  std::string system_audio_label;             // "systemAudioLabel"
  bool application_filter_supported = false;  // "applicationFilterSupported"

  friend bool operator==(const PlatformCapabilities&, const PlatformCapabilities&) = default;
};

// The values the product reports: "windows", true, "WASAPI Loopback", false.
[[nodiscard]] PlatformCapabilities product_platform_capabilities();

// The content of a failed desktop sign-in state.
struct DesktopAuthFailure {
  std::string code;     // "code"
  std::string message;  // "message"

  friend bool operator==(const DesktopAuthFailure&, const DesktopAuthFailure&) = default;
};

void append_tts_status(std::string& out, const TtsStatus& status);
void append_overlay_state(std::string& out, const OverlayState& state);
void append_subtitle_preferences(std::string& out, const SubtitlePreferences& preferences);
void append_system_audio_source(std::string& out, const SystemAudioSource& source);
void append_platform_capabilities(std::string& out, const PlatformCapabilities& capabilities);
void append_desktop_auth_failure(std::string& out, const DesktopAuthFailure& failure);

// The command results' bodies and the event payloads as JSON text. The lists are arrays in the
// order given, [] when empty.
[[nodiscard]] std::string to_json(const TtsStatus& status);
[[nodiscard]] std::string to_json(const OverlayState& state);
[[nodiscard]] std::string to_json(const SubtitlePreferences& preferences);
[[nodiscard]] std::string to_json(const PlatformCapabilities& capabilities);
[[nodiscard]] std::string to_json(const DesktopAuthFailure& failure);
[[nodiscard]] std::string to_json(const std::vector<SystemAudioSource>& sources);

// The payload of "controls://settings": a bare boolean (true opens the settings panel).
[[nodiscard]] std::string controls_settings_json(bool open);

}  // namespace quillora::app_shell
