#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/polling.hpp"

// What a capture callback received, for the capture contracts. Each callback() hands out a
// callback that records into this recorder and holds a token of its own; released() tells
// whether every copy of the latest one is gone, which is how a case sees that a source let go of
// its callback (and so can call it no more) without waiting for a call that should not come.
//
// Threads: the callbacks may be called on any thread, together; every member is thread-safe.
namespace quillora::testing {

template <class Event>
class capture_recorder {
 public:
  std::function<void(Event)> callback() {
    auto token = std::make_shared<int>(0);
    {
      std::lock_guard lock(m_state->mutex);
      m_state->token = token;
    }
    return [state = m_state, token](Event event) {
      std::lock_guard lock(state->mutex);
      state->events.push_back(std::move(event));
      state->threads.insert(std::this_thread::get_id());
    };
  }

  // True once no copy of the latest callback is left.
  [[nodiscard]] bool released() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->token.expired();
  }

  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->events;
  }

  [[nodiscard]] std::set<std::thread::id> threads() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->threads;
  }

  // Waits (real time: capture threads run on their own clock) until `enough` holds for the
  // events so far; `enough` is called under the recorder's lock.
  bool wait_for(std::chrono::milliseconds limit,
                const std::function<bool(const std::vector<Event>&)>& enough) const {
    return poll_until(
        limit,
        [&] {
          std::lock_guard lock(m_state->mutex);
          return enough(m_state->events);
        },
        std::chrono::milliseconds(5));
  }

 private:
  struct state {
    mutable std::mutex mutex;
    std::vector<Event> events;          // guarded by mutex
    std::set<std::thread::id> threads;  // guarded by mutex
    std::weak_ptr<int> token;           // guarded by mutex
  };
  std::shared_ptr<state> m_state = std::make_shared<state>();
};

}  // namespace quillora::testing
