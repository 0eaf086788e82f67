// Publishing: subtitle updates at once, result events through the partial-result throttle.

#include <optional>
#include <utility>

#include "backend/stt/manager.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

// The locks are taken without a wait when they are free (nearly always: the receive task is their
// only regular user); lock() would cost a coroutine frame per item.

awaitable<void> SttManager::publish_throttled(SttResultPayload item) {
  {
    // Held while the update is sent, so that updates leave in the order of their items.
    std::optional<runtime::async_mutex::guard> guard = m_segments_lock.try_lock();
    if (!guard) {
      guard.emplace(co_await m_segments_lock.lock());
    }
    if (std::optional<SubtitleUpdate> update = m_segments.apply(item)) {
      publish(SttEvent{SttEvent::Subtitle{std::move(*update)}});
    }
  }

  if (is_final_item(item)) {
    {
      std::optional<runtime::async_mutex::guard> guard = m_throttle_lock.try_lock();
      if (!guard) {
        guard.emplace(co_await m_throttle_lock.lock());
      }
      m_throttle.on_final(m_clock->steady_now());
    }
    publish(SttEvent{SttEvent::Result{std::move(item)}});
    co_return;
  }

  ResultThrottle::partial_decision decision;
  {
    std::optional<runtime::async_mutex::guard> guard = m_throttle_lock.try_lock();
    if (!guard) {
      guard.emplace(co_await m_throttle_lock.lock());
    }
    decision = m_throttle.on_partial(item, m_clock->steady_now());
  }
  switch (decision.action) {
    case ResultThrottle::partial_action::publish_now:
      publish(SttEvent{SttEvent::Result{std::move(item)}});
      break;
    case ResultThrottle::partial_action::park_and_spawn_flush:
      runtime::spawn(m_executor, stt_flush_task(decision.flush_at, shared_from_this()));
      break;
    case ResultThrottle::partial_action::parked:
      break;
  }
}

awaitable<void> stt_flush_task(runtime::clock::steady_time window_end,
                               std::shared_ptr<SttManager> manager) {
  co_await manager->m_clock->sleep_until(window_end);
  std::optional<SttResultPayload> taken;
  {
    auto guard = co_await manager->m_throttle_lock.lock();
    taken = manager->m_throttle.flush(manager->m_clock->steady_now());
  }
  if (taken) {
    manager->publish(SttEvent{SttEvent::Result{std::move(*taken)}});
  }
}

}  // namespace quillora::stt
