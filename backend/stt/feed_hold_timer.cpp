#include "backend/stt/feed_hold_timer.hpp"

#include <exception>
#include <mutex>
#include <utility>

namespace quillora::stt {

struct feed_hold_timer::shared {
  std::mutex mutex;
  std::optional<steady_time> due;  // guarded by mutex; the deadline given last
  steady_time armed;               // guarded by mutex; what the current sleeper sleeps until
  std::uint64_t sleeper = 0;       // guarded by mutex; the current sleeper's number, 0: none
  std::uint64_t started = 0;       // guarded by mutex; the last number handed out
};

boost::asio::awaitable<void> feed_hold_timer::sleep(std::shared_ptr<shared> state,
                                                    std::shared_ptr<runtime::clock> clock,
                                                    std::function<void()> wake, std::uint64_t id) {
  struct exit_guard {
    shared& state;
    const std::function<void()>& wake;
    std::uint64_t id{};
    bool finished = false;

    // Ended on an exception while still current: the owner is woken to look and arm again.
    ~exit_guard() {
      bool current = false;
      {
        std::lock_guard lock(state.mutex);
        current = state.sleeper == id;
        if (current)
          state.sleeper = 0;
      }
      if (current && !finished) {
        try {
          wake();
        } catch (const std::exception&) {
          // Lost; the held audio leaves with the next chunk.
        }
      }
    }
  } guard{*state, wake, id};

  for (;;) {
    steady_time until;
    {
      std::lock_guard lock(state->mutex);
      if (state->sleeper != id || !state->due) {
        // Given up under the lock that arm() takes: a deadline given from here on starts
        // another sleeper, instead of counting on this one as it ends.
        if (state->sleeper == id)
          state->sleeper = 0;
        guard.finished = true;
        co_return;
      }
      until = *state->due;
      state->armed = until;
    }
    co_await clock->sleep_until(until);
    bool fired = false;
    {
      std::lock_guard lock(state->mutex);
      fired = state->sleeper == id && state->due && *state->due <= clock->steady_now();
      // Cleared before the owner is woken: what it arms after looking starts a new sleeper.
      if (fired)
        state->sleeper = 0;
    }
    if (fired) {
      guard.finished = true;
      wake();
      co_return;
    }
  }
}

feed_hold_timer::feed_hold_timer(boost::asio::any_io_executor executor,
                                 std::shared_ptr<runtime::clock> clock, std::function<void()> wake)
    : m_executor(std::move(executor)),
      m_clock(std::move(clock)),
      m_wake(std::move(wake)),
      m_shared(std::make_shared<shared>()) {}

feed_hold_timer::~feed_hold_timer() {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->due.reset();
    m_shared->sleeper = 0;
  }
  try {
    m_sleeper.abort();
  } catch (const std::exception&) {
    // It then wakes at its deadline, finds itself replaced and ends without a call.
  }
}

void feed_hold_timer::arm(std::optional<steady_time> due) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->due = due;
    if (due && (m_shared->sleeper == 0 || *due < m_shared->armed)) {
      id = m_shared->sleeper = ++m_shared->started;
      m_shared->armed = *due;
    }
  }
  if (id == 0)
    return;
  m_sleeper.abort();  // the one replaced, if it still sleeps
  try {
    m_sleeper = runtime::spawn(m_executor, sleep(m_shared, m_clock, m_wake, id));
  } catch (...) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->sleeper == id)
      m_shared->sleeper = 0;
    throw;
  }
}

}  // namespace quillora::stt
