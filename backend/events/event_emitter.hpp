#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

// How the back end tells a page that something changed: one named event with a JSON payload,
// addressed to one window by its label ("controls", "overlay", "audio"). The desktop shell
// implements it; tests record what was sent.
namespace quillora::events {

// Why an event did not reach its window (no window with that label, the window is gone, the
// shell has shut down). The text is for diagnostics; emitters of the session ignore it.
struct emit_error {
  std::string message;

  friend bool operator==(const emit_error&, const emit_error&) = default;
};

class event_emitter {
 public:
  virtual ~event_emitter() = default;

  // Sends `event` (e.g. "session://state") with `payload_json`, compact JSON text, to the window
  // labelled `label`. Never waits for the page: the shell queues the event for its own thread.
  // Safe from any thread.
  [[nodiscard]] virtual boost::system::result<void, emit_error> emit_to(
      std::string_view label, std::string_view event, std::string payload_json) = 0;
};

}  // namespace quillora::events
