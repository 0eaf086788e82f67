#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/events/event_emitter.hpp"

namespace quillora::testing {

// An event emitter that keeps every event it was asked to send, in order; it can be told to
// refuse them. Thread-safe.
class recording_emitter final : public events::event_emitter {
 public:
  struct sent_event {
    std::string label;
    std::string event;
    std::string payload_json;

    friend bool operator==(const sent_event&, const sent_event&) = default;
  };

  boost::system::result<void, events::emit_error> emit_to(std::string_view label,
                                                          std::string_view event,
                                                          std::string payload_json) override;

  // From now on every emit fails with `message` (and is still recorded), or succeeds again.
  void refuse(std::optional<std::string> message);

  [[nodiscard]] std::vector<sent_event> events() const;
  // The events named `event`, in order.
  [[nodiscard]] std::vector<sent_event> events_named(std::string_view event) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<sent_event> m_events;      // guarded by m_mutex
  std::optional<std::string> m_refusal;  // guarded by m_mutex
};

}  // namespace quillora::testing
