#pragma once

#include <string>
#include <string_view>

#include "system-audio/system_audio_backend.hpp"

// The results of the capture commands and their compact JSON forms, keys in the order the members
// are declared (the key beside each member). Pure; writing fails only when the text cannot grow.
namespace quillora::commands {

// The result of the four switching commands: "capturing" after a start, "idle" after a stop.
struct CaptureStatus {
  std::string status;  // "status"

  [[nodiscard]] static CaptureStatus capturing() { return {"capturing"}; }
  [[nodiscard]] static CaptureStatus idle() { return {"idle"}; }

  friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};

// The result of the two permission commands. Built from a status only, so `granted` is true
// exactly when the status is granted.
struct SystemAudioPermission {
  std::string status;    // "status": "granted", "denied" or "unknown"
  bool granted = false;  // "granted"

  [[nodiscard]] static SystemAudioPermission from(system_audio::PermissionStatus status);

  friend bool operator==(const SystemAudioPermission&, const SystemAudioPermission&) = default;
};

[[nodiscard]] std::string_view to_string(system_audio::PermissionStatus status) noexcept;

void append_capture_status(std::string& out, const CaptureStatus& status);
void append_system_audio_permission(std::string& out, const SystemAudioPermission& permission);

[[nodiscard]] std::string to_json(const CaptureStatus& status);
[[nodiscard]] std::string to_json(const SystemAudioPermission& permission);

}  // namespace quillora::commands
