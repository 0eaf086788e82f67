#pragma once

// Time source of the program. Code that waits, times out or stamps takes a `clock&` so that its
// tests drive time with `manual_clock` instead of sleeping.
//
// Periodic work keeps to its schedule with absolute deadlines:
//     auto next = clk.steady_now();
//     for (;;) { next += period; co_await clk.sleep_until(next); ... }
// A cycle that overran makes the next sleep_until return at once.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace quillora::runtime {

class clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~clock() = default;

  // Monotonic time, for deadlines and intervals. Thread-safe.
  virtual steady_time steady_now() const = 0;

  // Wall-clock time, for time stamps only. Thread-safe.
  virtual system_time system_now() const = 0;

  // Suspends the calling coroutine until steady_now() >= deadline; a deadline already passed
  // still completes through the coroutine's executor, never inline. Resumes on the coroutine's
  // executor. Cancellation: when the coroutine is cancelled while sleeping, the sleep ends at
  // once by throwing system_error(operation_aborted). The clock must outlive the sleep.
  virtual boost::asio::awaitable<void> sleep_until(steady_time deadline) = 0;

  // sleep_until(steady_now() + d).
  boost::asio::awaitable<void> sleep_for(duration d);
};

// std::chrono::steady_clock and system_clock; sleeps on an asio::steady_timer of the calling
// coroutine's executor. A cancelled sleep ends as soon as the cancellation reaches it, without
// waiting for the timer's own cancellation to complete.
class real_clock final : public clock {
 public:
  steady_time steady_now() const override;
  system_time system_now() const override;
  boost::asio::awaitable<void> sleep_until(steady_time deadline) override;
};

// The process-wide real clock, for production code that is not handed a clock.
clock& default_clock() noexcept;

}  // namespace quillora::runtime
