/*
 * Turns queued cues into speech, one clip at a time. enqueue_cue stores a request and spawns
 * speak_task; the task that gets the worker lock drains the queue, passing each request to the
 * back end and the resulting clip to the player. halt empties the queue and raises the generation,
 * by which a running worker recognizes that what it waited for is no longer wanted. publish_state
 * takes the queue lock itself, so callers end their own queue section before they await it.
 */
#include "backend/tts/manager.hpp"

#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "backend/runtime/spawn.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::tts {

using boost::asio::awaitable;

bool TtsQueue::push(std::string_view text, std::string lang, TtsOutputRoute route) {
  const auto trimmed = text::trim_white_space(text);
  if (route == TtsOutputRoute::mute || !enabled || trimmed.empty())
    return false;
  // Room is made before the insertion: with ten requests waiting the oldest goes, nine remain, and
  // the new one makes ten again.
  while (m_requests.size() >= k_tts_queue_limit)
    m_requests.pop_front();
  thread_local boost::uuids::random_generator generate;
  m_requests.push_back(TtsRequest{"tts_" + boost::uuids::to_string(generate()),
                                  std::string(trimmed), std::move(lang), route});
  return true;
}

std::optional<TtsRequest> TtsQueue::pop_next() {
  if (m_requests.empty())
    return std::nullopt;
  auto next = std::move(m_requests.front());
  m_requests.pop_front();
  return next;
}

std::shared_ptr<TtsManager> TtsManager::create(boost::asio::any_io_executor executor,
                                               std::shared_ptr<TtsBackend> backend,
                                               std::shared_ptr<TtsPlayer> player) {
  // The constructor is private, out of reach of std::make_shared. Ownership by a shared_ptr is
  // also what shared_from_this in enqueue_cue relies on.
  return std::shared_ptr<TtsManager>(
      new TtsManager(std::move(executor), std::move(backend), std::move(player)));
}

TtsManager::TtsManager(boost::asio::any_io_executor executor, std::shared_ptr<TtsBackend> backend,
                       std::shared_ptr<TtsPlayer> player)
    : m_executor(std::move(executor)),
      m_backend(std::move(backend)),
      m_player(std::move(player)),
      m_events(runtime::broadcast<TtsEvent>::create(k_tts_broadcast_capacity).first) {}

runtime::broadcast<TtsEvent>::receiver TtsManager::subscribe() const {
  return m_events.subscribe();
}

awaitable<void> TtsManager::enqueue_cue(std::string text, std::string lang,
                                        std::optional<std::string> key, TtsOutputRoute route) {
  bool queued = false;
  {
    auto guard = co_await m_queue_lock.lock();
    if (key && m_queue.remembers(*key))
      co_return;
    queued = m_queue.push(text, std::move(lang), route);
    // A refused cue leaves its key unrecorded, so the same key can still be queued later, for
    // instance once speech is switched on.
    if (queued && key)
      m_queue.remember(std::move(*key));
  }
  co_await publish_state();
  // Spawned even while a worker runs: a cue that arrives just after that worker found the queue
  // empty is picked up by its own task. A task that finds nothing left publishes the idle state
  // and ends.
  if (queued)
    runtime::spawn(m_executor, speak_task(shared_from_this()));
}

awaitable<void> TtsManager::set_enabled(bool enabled) {
  if (!enabled) {
    co_await halt(true, true);
    co_return;
  }
  {
    auto guard = co_await m_queue_lock.lock();
    m_queue.enabled = true;
  }
  // A switch-off after two failures in a row must not leave the next session's first failure
  // counting as a third: that would switch speech off at once and never reload the audio window.
  m_playback_failures.store(0);
  co_await publish_state();
}

awaitable<void> TtsManager::stop() {
  co_await halt(false, true);
}

awaitable<void> TtsManager::halt(bool switch_off, bool forget_keys) {
  {
    auto guard = co_await m_queue_lock.lock();
    if (switch_off)
      m_queue.enabled = false;
    m_generation.fetch_add(1);
    m_queue.clear();
    m_queue.playing = false;
    if (forget_keys)
      m_queue.forget_keys();
  }
  // Awaited after the queue lock is released, so a slow back end or player does not hold up
  // enqueue_cue or status. The worker lock is not taken in halt, because speak_task calls it while
  // holding that lock.
  co_await m_backend->cancel();
  co_await m_player->stop();
  co_await publish_state();
}

awaitable<TtsStatus> TtsManager::status() {
  auto guard = co_await m_queue_lock.lock();
  co_return TtsStatus{m_queue.enabled, m_queue.playing, m_queue.size(), {}};
}

awaitable<void> TtsManager::publish_state() {
  auto current = co_await status();
  m_events.send(TtsEvent{TtsEvent::State{std::move(current)}});
}

awaitable<void> TtsManager::set_playing(bool playing) {
  auto guard = co_await m_queue_lock.lock();
  m_queue.playing = playing;
}

awaitable<void> TtsManager::speak_task(std::shared_ptr<TtsManager> self) {
  // Held until the queue is drained, so tasks spawned meanwhile wait here and clips do not
  // overlap.
  auto worker = co_await self->m_worker.lock();
  for (;;) {
    std::optional<TtsRequest> request;
    std::uint64_t generation = 0;
    {
      auto guard = co_await self->m_queue_lock.lock();
      request = self->m_queue.pop_next();
      if (request) {
        generation = self->m_generation.load();
        self->m_queue.playing = true;
      }
    }
    if (!request)
      break;
    co_await self->publish_state();
    auto clip = co_await self->m_backend->synthesize(*request);
    if (!clip) {
      // A synthesis error reports the playback failure count without raising it, so failed
      // syntheses alone do not switch speech off.
      if (self->is_current(generation)) {
        self->m_events.send(TtsEvent{
            TtsEvent::Error{std::move(clip).error(), self->m_playback_failures.load(), false}});
      }
    } else if (!self->is_current(generation)) {
      // The stop that made the clip stale has published already.
      co_await self->set_playing(false);
      continue;
    } else {
      // Named before the co_await: g++ 12 destroys a capturing lambda temporary twice there.
      still_current current = [weak = std::weak_ptr<TtsManager>(self), generation] {
        // The weak pointer lets a player hold this check without keeping the manager alive; a
        // manager already gone counts as stale.
        const auto manager = weak.lock();
        return manager && manager->is_current(generation);
      };
      auto played = co_await self->m_player->play(std::move(*clip), std::move(current));
      if (played) {
        self->m_playback_failures.store(0);
      } else if (self->is_current(generation)) {
        // fetch_add returns the count before the addition: a first failure gives 0 + 1 = 1 and is
        // reported, a second in a row gives 1 + 1 = 2 and also switches speech off. A clip played
        // in between sets the count back to 0.
        const auto failures = self->m_playback_failures.fetch_add(1) + 1;
        self->m_events.send(TtsEvent{TtsEvent::Error{std::move(played).error(), failures, true}});
        // The error event goes out first, so subscribers learn the reason ahead of the
        // switched-off state. The keys are kept, and set_enabled(true) does not clear them either.
        if (failures >= 2)
          co_await self->halt(true, false);
      }
    }
    co_await self->set_playing(false);
    co_await self->publish_state();
  }
  co_await self->set_playing(false);
  co_await self->publish_state();
}

}  // namespace quillora::tts
