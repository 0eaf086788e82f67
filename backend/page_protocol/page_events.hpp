#pragma once

#include <string_view>

#include <boost/system/result.hpp>

#include "backend/device_auth/device_auth_state.hpp"
#include "backend/error/app_error.hpp"
#include "backend/events/event_emitter.hpp"
#include "backend/events/page_names.hpp"
#include "backend/page_protocol/page_payloads.hpp"
#include "backend/stt/stt_event.hpp"
#include "backend/tts/tts_status.hpp"
#include "backend/usage/usage_snapshot.hpp"

// The events the application core sends to the pages: one function per event, which writes the
// payload's compact JSON and hands it with the event's name to the window the event is meant for.
// Every function may be called from any thread (the emitter's rule). A send never waits for the
// page; what to do with a failed send is the caller's choice, and the bridges drop it.
// "session://state" is sent by `session::emit_session_state`.
namespace quillora::page_protocol {

using emit_result = boost::system::result<void, events::emit_error>;

// To the controls window: the bare state string.
emit_result emit_stt_connection(events::event_emitter& emitter, stt::SttConnectionState state);
// To the controls window.
emit_result emit_stt_result(events::event_emitter& emitter, const stt::SttResultPayload& payload);
// To the overlay window, the speech cue included.
emit_result emit_subtitle_update(events::event_emitter& emitter, const stt::SubtitleUpdate& update);
// To the controls window, in the event form of `error::to_event_json`.
emit_result emit_app_error(events::event_emitter& emitter, const error::AppError& error);
// To the controls window.
emit_result emit_tts_state(events::event_emitter& emitter, const tts::TtsStatus& status);
// To the overlay window and then to the controls window; a failed send to one does not keep the
// other from being tried, and both failures are dropped.
void emit_overlay_state(events::event_emitter& emitter, const OverlayState& state);
// To the overlay window, exactly as given.
emit_result emit_subtitle_preferences(events::event_emitter& emitter,
                                      const SubtitlePreferences& preferences);
// To the controls window: true opens its settings panel.
emit_result emit_controls_settings(events::event_emitter& emitter, bool open);
// To the controls window.
emit_result emit_auth_state(events::event_emitter& emitter,
                            const device_auth::DeviceAuthState& state);
// To the controls window: every usage snapshot, and the one that reports exhaustion once more.
emit_result emit_usage_state(events::event_emitter& emitter, const usage::UsageSnapshot& snapshot);
emit_result emit_usage_exhausted(events::event_emitter& emitter,
                                 const usage::UsageSnapshot& snapshot);

}  // namespace quillora::page_protocol
