/*
 * Decides, from the caller's clock readings, whether a partial result goes out at once or waits in
 * a single slot, where a final result or a reset can still discard it.
 */
#include "backend/stt/result_throttle.hpp"

#include <algorithm>
#include <utility>

namespace quillora::stt {

bool is_final_item(const SttResultPayload& item) noexcept {
  return item.end_of_segment ||
         std::any_of(item.words.begin(), item.words.end(),
                     [](const TranscriptWord& w) { return w.is_final; }) ||
         std::any_of(item.trans.begin(), item.trans.end(),
                     [](const TranscriptTranslation& t) { return t.is_final; });
}

void ResultThrottle::on_final(steady_time now) noexcept {
  m_pending.reset();
  m_last_emit = now;
}

ResultThrottle::partial_decision ResultThrottle::on_partial(const SttResultPayload& item,
                                                            steady_time now) {
  // The subtraction is tested before the addition, which would overflow for a time near the
  // clock's maximum. With a last emit at 1000 ms, a partial at 1150 is parked until 1200; one at
  // 1200 goes out at once.
  if (!m_last_emit || *m_last_emit > steady_time::max() - k_window ||
      now >= *m_last_emit + k_window) {
    m_pending.reset();
    m_last_emit = now;
    return {partial_action::publish_now, {}};
  }
  const bool was_empty = !m_pending;
  m_pending = item;
  return {was_empty ? partial_action::park_and_spawn_flush : partial_action::parked,
          *m_last_emit + k_window};
}

std::optional<SttResultPayload> ResultThrottle::flush(steady_time now) {
  // A plain move would leave the optional engaged, and the next parked partial would then get no
  // flush task.
  std::optional<SttResultPayload> taken = std::exchange(m_pending, std::nullopt);
  if (taken) {
    m_last_emit = now;
  }
  return taken;
}

void ResultThrottle::reset_for_keyed_start() noexcept {
  m_pending.reset();
  m_last_emit.reset();
}

void ResultThrottle::reset_for_stop() noexcept {
  m_pending.reset();
}

}  // namespace quillora::stt
