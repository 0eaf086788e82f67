/*
 * Stands in for speech output by recording what it is asked to do and reporting what the test
 * sets. Cues, switches and stops are logged under one mutex, while events go straight from
 * publish() to the subscribers. The records and the status are independent: set_enabled() and
 * stop() leave the status as set_status() last put it.
 */
#include "testing/fake_tts.hpp"

#include <utility>

namespace quillora::testing {

void fake_tts::publish(const tts::TtsEvent& event) {
  m_events.send(event);
}

void fake_tts::set_status(tts::TtsStatus status) {
  std::lock_guard lock(m_mutex);
  m_status = std::move(status);
}

std::vector<fake_tts::cue> fake_tts::cues() const {
  std::lock_guard lock(m_mutex);
  return m_cues;
}

std::vector<bool> fake_tts::switches() const {
  std::lock_guard lock(m_mutex);
  return m_switches;
}

std::size_t fake_tts::stops() const {
  std::lock_guard lock(m_mutex);
  return m_stops;
}

runtime::broadcast<tts::TtsEvent>::receiver fake_tts::subscribe() const {
  return m_events.subscribe();
}

boost::asio::awaitable<void> fake_tts::enqueue_cue(std::string text, std::string lang,
                                                   std::optional<std::string> key,
                                                   tts::TtsOutputRoute route) {
  {
    std::lock_guard lock(m_mutex);
    // Recorded when the awaitable runs, not when it is created, so a cue that is never awaited
    // leaves no trace.
    m_cues.push_back(cue{std::move(text), std::move(lang), std::move(key), route});
  }
  co_return;
}

boost::asio::awaitable<void> fake_tts::set_enabled(bool enabled) {
  {
    std::lock_guard lock(m_mutex);
    m_switches.push_back(enabled);
  }
  co_return;
}

boost::asio::awaitable<void> fake_tts::stop() {
  {
    std::lock_guard lock(m_mutex);
    ++m_stops;
  }
  co_return;
}

boost::asio::awaitable<tts::TtsStatus> fake_tts::status() {
  std::unique_lock lock(m_mutex);
  // Copied under the lock, so a concurrent set_status cannot change the value being returned.
  auto status = m_status;
  lock.unlock();
  co_return status;
}

}  // namespace quillora::testing
