/*
 * Turns each payload into JSON text and passes it, with a window label and an event name, to the
 * emitter's `emit_to`. The text is complete before the send starts, so the emitter gets finished
 * JSON and not the record. No state is kept between calls, and the emitter's result goes back to
 * the caller unchanged, except for the overlay state, which is sent twice and reports nothing.
 */
#include "backend/page_protocol/page_events.hpp"

#include "backend/stt/stt_event_json.hpp"

namespace quillora::page_protocol {

emit_result emit_stt_connection(events::event_emitter& emitter, stt::SttConnectionState state) {
  // The payload is a whole JSON value with its own quotes: `connected` goes out as `"connected"`.
  return emitter.emit_to(events::k_controls_label, events::k_stt_connection_event,
                         stt::to_json(state));
}

emit_result emit_stt_result(events::event_emitter& emitter, const stt::SttResultPayload& payload) {
  return emitter.emit_to(events::k_controls_label, events::k_stt_result_event,
                         stt::to_json(payload));
}

emit_result emit_subtitle_update(events::event_emitter& emitter,
                                 const stt::SubtitleUpdate& update) {
  return emitter.emit_to(events::k_overlay_label, events::k_subtitle_update_event,
                         stt::to_json(update));
}

emit_result emit_app_error(events::event_emitter& emitter, const error::AppError& error) {
  return emitter.emit_to(events::k_controls_label, events::k_app_error_event,
                         error::to_event_json(error));
}

emit_result emit_tts_state(events::event_emitter& emitter, const tts::TtsStatus& status) {
  // `to_json` is found in the `tts` namespace through the type of `status`.
  return emitter.emit_to(events::k_controls_label, events::k_tts_state_event, to_json(status));
}

void emit_overlay_state(events::event_emitter& emitter, const OverlayState& state) {
  // Written once for two sends. The first call must pass the text as an lvalue so that it is still
  // there for the second; only the last use may move it.
  auto payload = to_json(state);
  (void)emitter.emit_to(events::k_overlay_label, events::k_overlay_state_event, payload);
  (void)emitter.emit_to(events::k_controls_label, events::k_overlay_state_event,
                        std::move(payload));
}

emit_result emit_subtitle_preferences(events::event_emitter& emitter,
                                      const SubtitlePreferences& preferences) {
  return emitter.emit_to(events::k_overlay_label, events::k_subtitle_preferences_event,
                         to_json(preferences));
}

emit_result emit_controls_settings(events::event_emitter& emitter, bool open) {
  return emitter.emit_to(events::k_controls_label, events::k_controls_settings_event,
                         controls_settings_json(open));
}

emit_result emit_auth_state(events::event_emitter& emitter,
                            const device_auth::DeviceAuthState& state) {
  return emitter.emit_to(events::k_controls_label, events::k_auth_state_event,
                         device_auth::to_json(state));
}

emit_result emit_usage_state(events::event_emitter& emitter, const usage::UsageSnapshot& snapshot) {
  return emitter.emit_to(events::k_controls_label, events::k_usage_state_event,
                         usage::to_json(snapshot));
}

emit_result emit_usage_exhausted(events::event_emitter& emitter,
                                 const usage::UsageSnapshot& snapshot) {
  // Same JSON form as in `emit_usage_state`; only the event name tells the two apart.
  return emitter.emit_to(events::k_controls_label, events::k_usage_exhausted_event,
                         usage::to_json(snapshot));
}

}  // namespace quillora::page_protocol
