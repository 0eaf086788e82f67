/*
 * Writes the page records as compact JSON and gives the JSON reader its field table for the
 * subtitle preferences. An `append_` function adds one record to the end of a string, and the
 * `to_json` overloads start from an empty string and run the matching one, so a source in a list
 * is written by the same code as a source alone. The order of the calls on the object writer is
 * the key order in the output.
 */
#include "backend/page_protocol/page_payloads.hpp"

#include <utility>

#include "backend/json/object_writer.hpp"
#include "backend/json/writer.hpp"

namespace quillora::page_protocol {

namespace {

// `append` is called as `append(out, item)`, the shape the `append_` functions share, so a new
// list form needs only its element's function.
template <class T, class Append>
std::string list_json(const std::vector<T>& items, Append append) {
  std::string out;
  json::append_array(out, items, append);
  return out;
}

template <class T, class Append>
std::string record_json(const T& value, Append append) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace

void describe(json::record<SubtitlePreferences>& r) {
  r.name("struct SubtitlePreferences");
  // The order of these four calls counts: the array form is read by it, so
  // `["translation",24,2,true]` puts 24 in `font_size`. Keep it the same as in
  // `append_subtitle_preferences`.
  r.required("layout", &SubtitlePreferences::layout);
  r.required("fontSize", &SubtitlePreferences::font_size);
  r.required("visibleLines", &SubtitlePreferences::visible_lines);
  r.required("reset", &SubtitlePreferences::reset);
}

PlatformCapabilities product_platform_capabilities(std::string system_audio_label) {
  // The values are matched to members by position. Two of them are booleans, so reordering the
  // struct's members could swap them and still compile.
  return PlatformCapabilities{"windows", true, std::move(system_audio_label), false};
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

void append_system_audio_source(std::string& out, const system_audio::SystemAudioSource& source) {
  json::object_writer o(out);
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

std::string to_json(const OverlayState& state) {
  return record_json(state, append_overlay_state);
}

std::string to_json(const SubtitlePreferences& preferences) {
  return record_json(preferences, append_subtitle_preferences);
}

std::string to_json(const PlatformCapabilities& capabilities) {
  return record_json(capabilities, append_platform_capabilities);
}

std::string to_json(const std::vector<system_audio::SystemAudioSource>& sources) {
  return list_json(sources, append_system_audio_source);
}

std::string controls_settings_json(bool open) {
  // Both words are complete JSON values already, so no writer is involved.
  return open ? "true" : "false";
}

}  // namespace quillora::page_protocol
