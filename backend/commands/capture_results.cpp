/*
 * Writes the results of the capture commands as JSON text. Each to_json overload starts an empty
 * string and passes it to its append function, which fills one object through a
 * json::object_writer; a permission result first gets both its members from a single status in
 * SystemAudioPermission::from.
 */
#include "backend/commands/capture_results.hpp"

#include "backend/json/object_writer.hpp"

namespace quillora::commands {

std::string_view to_string(system_audio::PermissionStatus status) noexcept {
  switch (status) {
    case system_audio::PermissionStatus::granted:
      return "granted";
    case system_audio::PermissionStatus::denied:
      return "denied";
    case system_audio::PermissionStatus::unknown:
      return "unknown";
  }
  // Reached only when the status holds a value outside the three enumerators, which a cast can
  // produce; the caller still gets a text.
  return "unknown";
}

SystemAudioPermission SystemAudioPermission::from(system_audio::PermissionStatus status) {
  return SystemAudioPermission{std::string(to_string(status)),
                               status == system_audio::PermissionStatus::granted};
}

void append_capture_status(std::string& out, const CaptureStatus& status) {
  json::object_writer o(out);
  o.string("status", status.status);
  o.end();
}

void append_system_audio_permission(std::string& out, const SystemAudioPermission& permission) {
  json::object_writer o(out);
  o.string("status", permission.status).boolean("granted", permission.granted);
  o.end();
}

std::string to_json(const CaptureStatus& status) {
  std::string out;
  append_capture_status(out, status);
  return out;
}

std::string to_json(const SystemAudioPermission& permission) {
  std::string out;
  append_system_audio_permission(out, permission);
  return out;
}

}  // namespace quillora::commands
