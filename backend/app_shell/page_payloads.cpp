/*
 * Turns the application's state records into JSON text for the pages. The append functions write
 * one record onto the end of a string, and the `to_json` overloads wrap them to return a whole
 * document. Route names and subtitle preferences also have descriptions for the JSON layer, whose
 * spellings have to agree with what is written here.
 */
#include "backend/app_shell/page_payloads.hpp"

#include "backend/json/object_writer.hpp"
#include "backend/json/writer.hpp"

namespace quillora::app_shell {

namespace {

// `append` writes one element and is handed to the array writer, so elements share the functions
// used for single records.
template <class T, class Append>
std::string list_json(const std::vector<T>& items, Append append) {
  std::string out;
  json::append_array(out, items, append);
  return out;
}

// Since `append` adds to a string instead of returning one, the same function can serve a lone
// record or an element of a list.
template <class T, class Append>
std::string record_json(const T& value, Append append) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace

std::string_view to_string(TtsOutputRoute route) noexcept {
  switch (route) {
    case TtsOutputRoute::mute:
      return "mute";
    case TtsOutputRoute::speaker:
      return "speaker";
    case TtsOutputRoute::earphone:
      return "earphone";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast; `noexcept`
  // leaves no way to report it.
  return "speaker";
}

// The names come from `to_string`, so the two spellings cannot drift apart. A new route has to be
// added to this list as well as to the switch.
void describe(json::variants<TtsOutputRoute>& v) {
  for (const auto route : {TtsOutputRoute::mute, TtsOutputRoute::speaker, TtsOutputRoute::earphone})
    v.add(to_string(route), route);
}

// These four keys are the ones `append_subtitle_preferences` writes; a key renamed in one place
// has to be renamed in the other.
void describe(json::record<SubtitlePreferences>& r) {
  r.name("struct SubtitlePreferences");
  r.required("layout", &SubtitlePreferences::layout);
  r.required("fontSize", &SubtitlePreferences::font_size);
  r.required("visibleLines", &SubtitlePreferences::visible_lines);
  r.required("reset", &SubtitlePreferences::reset);
}

PlatformCapabilities product_platform_capabilities() {
  // Fixed values, filled in by position; nothing is asked of the running system.
  return PlatformCapabilities{"windows", true, "WASAPI Loopback", false};
}

void append_tts_status(std::string& out, const TtsStatus& status) {
  json::object_writer o(out);
  o.boolean("enabled", status.enabled)
      .boolean("isPlaying", status.is_playing)
      .integer("queueLength", status.queue_length);
  // std::map keeps its keys in ascending byte order, the order the pages expect.
  json::object_writer routes(o.key("routeSettings"));
  // Each language code becomes a key of the nested object: an entry "ko" with the mute route is
  // written as "ko":"mute".
  for (const auto& entry : status.route_settings)
    routes.string(entry.first, to_string(entry.second));
  // The nested object has to be closed before the outer one, or the closing order would not match
  // the nesting.
  routes.end();
  o.end();
}

void append_overlay_state(std::string& out, const OverlayState& state) {
  json::object_writer o(out);
  o.boolean("clickThrough", state.click_through)
      .boolean("statusUiVisible", state.status_ui_visible);
  o.end();
}

void append_subtitle_preferences(std::string& out, const SubtitlePreferences& preferences) {
  json::object_writer o(out);
  o.string("layout", preferences.layout)
      .integer("fontSize", preferences.font_size)
      .integer("visibleLines", preferences.visible_lines)
      .boolean("reset", preferences.reset);
  o.end();
}

void append_system_audio_source(std::string& out, const SystemAudioSource& source) {
  json::object_writer o(out);
  // Only the bundle id may be null; its key is written either way.
  o.string("id", source.id)
      .string("name", source.name)
      .string_or_null("bundleId", source.bundle_id);
  o.end();
}

void append_platform_capabilities(std::string& out, const PlatformCapabilities& capabilities) {
  json::object_writer o(out);
  o.string("platform", capabilities.platform)
      .boolean("systemAudioSupported", capabilities.system_audio_supported)
      .string("systemAudioLabel", capabilities.system_audio_label)
      .boolean("applicationFilterSupported", capabilities.application_filter_supported);
  o.end();
}

void append_desktop_auth_failure(std::string& out, const DesktopAuthFailure& failure) {
  json::object_writer o(out);
  o.string("code", failure.code).string("message", failure.message);
  o.end();
}

std::string to_json(const TtsStatus& status) {
  return record_json(status, append_tts_status);
}

std::string to_json(const OverlayState& state) {
  return record_json(state, append_overlay_state);
}

std::string to_json(const SubtitlePreferences& preferences) {
  return record_json(preferences, append_subtitle_preferences);
}

std::string to_json(const PlatformCapabilities& capabilities) {
  return record_json(capabilities, append_platform_capabilities);
}

std::string to_json(const DesktopAuthFailure& failure) {
  return record_json(failure, append_desktop_auth_failure);
}

std::string to_json(const std::vector<SystemAudioSource>& sources) {
  return list_json(sources, append_system_audio_source);
}

std::string controls_settings_json(bool open) {
  // A bare true or false is already a complete JSON document, so no writer is needed.
  return open ? "true" : "false";
}

}  // namespace quillora::app_shell
