#include "backend/runtime/clock.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/runtime/detail/waiter.hpp"

namespace quillora::runtime {

boost::asio::awaitable<void> clock::sleep_for(duration d) {
  return sleep_until(steady_now() + d);
}

clock::steady_time real_clock::steady_now() const {
  return std::chrono::steady_clock::now();
}

clock::system_time real_clock::system_now() const {
  return std::chrono::system_clock::now();
}

namespace {

// One sleep of the real clock: a timer, and the parked sleeper that the timer's expiry or the
// sleeper's own cancellation takes out, whichever comes first. Shared with the timer's handler,
// so that a cancelled sleep returns at once instead of waiting for the timer's cancellation to
// come back through the io_context (which would cost a trip through its queue, often on another
// thread, in every race of a sleep against another wait).
struct real_sleep {
  real_sleep(const boost::asio::any_io_executor& executor, clock::steady_time deadline)
      : timer(executor, deadline) {}

  std::mutex mutex;
  detail::wait_queue sleepers;  // guarded by mutex; the one sleeper until it is taken
  boost::asio::steady_timer timer;
};

}  // namespace

boost::asio::awaitable<void> real_clock::sleep_until(steady_time deadline) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cs)) {
    detail::throw_aborted();
  }
  auto sleep = std::make_shared<real_sleep>(co_await boost::asio::this_coro::executor, deadline);
  const auto code = co_await detail::park(
      sleep->mutex,
      [&sleep](detail::waiter& w, detail::wake_list&) -> std::optional<detail::wake_code> {
        sleep->sleepers.push_back(w);
        // Runs on the sleeper's executor; after a cancellation it finds nobody left to wake.
        // The sleeper resumes inside this handler (by dispatch: the handler runs on its
        // strand), so that an expiry costs one handler on the thread that reaped it and no hop
        // through the queue to another worker.
        sleep->timer.async_wait([sleep](const boost::system::error_code&) {
          detail::wake_list wakes(detail::wake_list::how::dispatch);
          std::lock_guard lock(sleep->mutex);
          if (detail::waiter* sleeper = sleep->sleepers.pop_front()) {
            wakes.add(*sleeper, detail::k_wake_ready);
          }
        });
        return std::nullopt;
      });
  if (code != detail::k_wake_ready) {
    // Only this coroutine touches the timer object once the wait is armed; the handler keeps
    // the sleep alive until it has run.
    sleep->timer.cancel();
    detail::throw_aborted();
  }
}

clock& default_clock() noexcept {
  static real_clock instance;
  return instance;
}

}  // namespace quillora::runtime
