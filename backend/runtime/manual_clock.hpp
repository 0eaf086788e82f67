#pragma once

// A clock that moves only when told to, for tests of timing behaviour in virtual time.

#include <cstddef>
#include <mutex>
#include <optional>

#include "backend/runtime/clock.hpp"
#include "backend/runtime/detail/waiter.hpp"

namespace quillora::runtime {

class manual_clock final : public clock {
 public:
  // Steady time starts at `start` (default: one hour past the steady epoch, so that
  // `start - small duration` stays representable); system time at 2024-01-01T00:00:00Z.
  manual_clock();
  manual_clock(steady_time start, system_time system_start);

  // Sleepers still parked are resumed with operation_aborted through their executors; destroy
  // the clock before the io_context those executors belong to.
  ~manual_clock() override;

  manual_clock(const manual_clock&) = delete;
  manual_clock& operator=(const manual_clock&) = delete;

  steady_time steady_now() const override;
  system_time system_now() const override;
  boost::asio::awaitable<void> sleep_until(steady_time deadline) override;

  // Moves both times forward by `d` and wakes every sleeper whose deadline is now reached, in
  // deadline order (equal deadlines in the order they went to sleep). The sleepers resume on
  // their own executors after this returns. Thread-safe.
  void advance(duration d);

  // Advances to the earliest pending deadline (if any lies ahead) and wakes what is due.
  // Returns false when nobody sleeps.
  bool advance_to_next();

  // Coroutines currently parked in sleep_until; lets a test wait until its tasks sleep.
  std::size_t sleeper_count() const;

  // Earliest deadline of a parked sleeper.
  std::optional<steady_time> next_deadline() const;

 private:
  void wake_due(detail::wake_list& wakes);

  mutable std::mutex m_mutex;
  steady_time m_steady;
  system_time m_system;
  detail::wait_queue m_sleepers;  // sorted by deadline; payload points at the deadline
};

}  // namespace quillora::runtime
