// Publishing: subtitle updates at once, result events through the partial-result throttle, each
// only while the item's connection generation is current.

#include <mutex>
#include <optional>
#include <utility>

#include "backend/stt/manager.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

// The locks are taken without a wait when they are free (nearly always: the receive task is their
// only regular user); lock() would cost a coroutine frame per item.

awaitable<void> SttManager::publish_throttled(SttResultPayload item, std::uint64_t generation) {
  {
    // Held while the update is sent, so that updates leave in the order of their items.
    std::optional<runtime::async_mutex::guard> guard = m_segments_lock.try_lock();
    if (!guard) {
      guard.emplace(co_await m_segments_lock.lock());
    }
    // The line is changed under the publish lock too: once a stop or a keyed start has moved the
    // generation on (and then cleared the lines), an outdated item leaves no line behind.
    std::lock_guard publishing(m_publish_mutex);
    if (m_connect_generation.load() != generation) {
      co_return;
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
      // Checked under the throttle lock, which the resets of a stop and a keyed start take after
      // moving the generation on: an outdated item never changes the window of a newer one.
      if (m_connect_generation.load() != generation) {
        co_return;
      }
      m_throttle.on_final(m_clock->steady_now());
    }
    (void)publish_current(generation, SttEvent{SttEvent::Result{std::move(item)}});
    co_return;
  }

  ResultThrottle::partial_decision decision;
  {
    std::optional<runtime::async_mutex::guard> guard = m_throttle_lock.try_lock();
    if (!guard) {
      guard.emplace(co_await m_throttle_lock.lock());
    }
    if (m_connect_generation.load() != generation) {
      co_return;
    }
    decision = m_throttle.on_partial(item, m_clock->steady_now());
  }
  switch (decision.action) {
    case ResultThrottle::partial_action::publish_now:
      (void)publish_current(generation, SttEvent{SttEvent::Result{std::move(item)}});
      break;
    case ResultThrottle::partial_action::park_and_spawn_flush:
      runtime::spawn(m_executor, stt_flush_task(decision.flush_at, shared_from_this(), generation));
      break;
    case ResultThrottle::partial_action::parked:
      break;
  }
}

awaitable<void> stt_flush_task(runtime::clock::steady_time window_end,
                               std::shared_ptr<SttManager> manager, std::uint64_t generation) {
  co_await manager->m_clock->sleep_until(window_end);
  std::optional<SttResultPayload> taken;
  {
    auto guard = co_await manager->m_throttle_lock.lock();
    // What is parked now belongs to the current generation (the resets emptied the slot when the
    // generation moved on); an outdated flush leaves it to that generation's own flush task.
    if (manager->m_connect_generation.load() != generation) {
      co_return;
    }
    taken = manager->m_throttle.flush(manager->m_clock->steady_now());
  }
  if (taken) {
    (void)manager->publish_current(generation, SttEvent{SttEvent::Result{std::move(*taken)}});
  }
}

}  // namespace quillora::stt
