/*
 * Records emitted events under one mutex and hands back copies, so a test can read them while
 * other threads still emit.
 */
#include "testing/recording_emitter.hpp"

#include <utility>

namespace quillora::testing {

boost::system::result<void, events::emit_error> recording_emitter::emit_to(
    std::string_view label, std::string_view event, std::string payload_json) {
  std::lock_guard lock(m_mutex);
  // Stored before the refusal check, so a refused emit still shows up in the record; returning
  // early first would lose it.
  m_events.push_back({std::string(label), std::string(event), std::move(payload_json)});
  if (m_refusal)
    return events::emit_error{*m_refusal};
  return {};
}

void recording_emitter::refuse(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  // An empty optional clears the refusal; events already recorded stay.
  m_refusal = std::move(message);
}

std::vector<recording_emitter::sent_event> recording_emitter::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<recording_emitter::sent_event> recording_emitter::events_named(
    std::string_view event) const {
  std::lock_guard lock(m_mutex);
  std::vector<sent_event> named;
  for (const auto& sent : m_events)
    if (sent.event == event)
      named.push_back(sent);
  return named;
}

}  // namespace quillora::testing
