#pragma once

#include <boost/asio/awaitable.hpp>

#include "backend/entitlement/entitlement_source.hpp"
#include "backend/events/event_emitter.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/session/session_settings_input.hpp"

// The bodies of the three session commands, after the command layer has read their arguments
// (`read_session_settings_input`, `read_entitlement_source`). Every start attempt that passed
// validation and every stop tells the controls window the resulting record as "session://state";
// a failed emit is ignored, the reply does not depend on it.
namespace quillora::session {

// The window and the event that follow the session.
inline constexpr std::string_view k_session_state_window = "controls";
inline constexpr std::string_view k_session_state_event = "session://state";

// Validates `settings` (its error is the reply, nothing else happens), starts the session, emits
// the record found afterwards, and replies with that record or the start's error.
[[nodiscard]] boost::asio::awaitable<app_result<SessionSnapshot>> start_session(
    SessionCoordinator& coordinator, events::event_emitter& emitter, SessionSettingsInput settings,
    entitlement::EntitlementSource source);

// Stops the session, emits the record found afterwards (idle), and replies with that record or
// the stop's error.
[[nodiscard]] boost::asio::awaitable<app_result<SessionSnapshot>> stop_session(
    SessionCoordinator& coordinator, events::event_emitter& emitter);

// The current record; never fails, emits nothing.
[[nodiscard]] SessionSnapshot get_session_state(const SessionCoordinator& coordinator);

// Sends `snapshot` as "session://state" to the controls window, ignoring a failure.
void emit_session_state(events::event_emitter& emitter, const SessionSnapshot& snapshot);

}  // namespace quillora::session
