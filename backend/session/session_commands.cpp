/*
 * Wraps the coordinator's start and stop so that the controls window hears how each attempt ended.
 * A start passes validation first, then both commands await the coordinator, read the record back,
 * emit it and only then answer. The emit comes before the error check, so a failed operation is
 * reported to the page as well.
 */
#include "backend/session/session_commands.hpp"

#include <utility>

namespace quillora::session {

void emit_session_state(events::event_emitter& emitter, const SessionSnapshot& snapshot) {
  // The page fetches the record again when it next asks; a window that is gone needs nothing.
  (void)emitter.emit_to(k_session_state_window, k_session_state_event, to_json(snapshot));
}

boost::asio::awaitable<app_result<SessionSnapshot>> start_session(
    SessionCoordinator& coordinator, events::event_emitter& emitter, SessionSettingsInput settings,
    entitlement::EntitlementSource source) {
  auto validated = validate_session_settings(std::move(settings));
  if (!validated)
    co_return validated.error();
  auto starting = coordinator.start(std::move(*validated), std::move(source));
  auto started = co_await std::move(starting);
  // A failed start carries only an error, so the record is read separately. The coordinator may
  // have moved on by now, and this copy can already show a later operation.
  SessionSnapshot after = coordinator.snapshot();
  emit_session_state(emitter, after);
  if (!started)
    co_return started.error();
  co_return after;
}

boost::asio::awaitable<app_result<SessionSnapshot>> stop_session(SessionCoordinator& coordinator,
                                                                 events::event_emitter& emitter) {
  auto stopped = co_await coordinator.stop();
  SessionSnapshot after = coordinator.snapshot();
  emit_session_state(emitter, after);
  if (!stopped)
    co_return stopped.error();
  co_return after;
}

SessionSnapshot get_session_state(const SessionCoordinator& coordinator) {
  return coordinator.snapshot();
}

}  // namespace quillora::session
