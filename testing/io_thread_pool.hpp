#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace quillora::testing {

// An io_context run by several threads, as the program runs its own, so that code under test
// meets real concurrency. On destruction it drains as the program's pool does: the threads run
// what is queued (the cancellations a test's objects posted as they went, and what those wake)
// until nothing is left, for at most `drain_limit`; then it stops and joins them.
class io_thread_pool {
 public:
  // `on_start` runs first on each thread (to name it, for instance). Without `on_escape`, an
  // exception escaping a handler ends the process, so that no test misses one. With it, the
  // threads catch at their root as the program's own must: the exception is handed to
  // `on_escape` (on that thread) and the thread runs on.
  explicit io_thread_pool(unsigned threads = 4, std::function<void()> on_start = {},
                          std::function<void(std::exception_ptr)> on_escape = {},
                          std::chrono::milliseconds drain_limit = std::chrono::milliseconds(100))
      : m_drain_limit(drain_limit), m_work(boost::asio::make_work_guard(m_io)) {
    for (unsigned i = 0; i < threads; ++i) {
      m_threads.emplace_back([this, on_start, on_escape] {
        if (on_start) {
          on_start();
        }
        for (;;) {
          if (!on_escape) {
            m_io.run();
            break;
          }
          try {
            m_io.run();
            break;
          } catch (...) {
            on_escape(std::current_exception());
          }
        }
        {
          std::lock_guard lock(m_mutex);
          ++m_returned;
        }
        m_returned_changed.notify_all();
      });
    }
  }

  ~io_thread_pool() {
    // Without the guard, run() returns once nothing is queued or parked: the drain.
    m_work.reset();
    {
      std::unique_lock lock(m_mutex);
      m_returned_changed.wait_for(lock, m_drain_limit,
                                  [this] { return m_returned >= m_threads.size(); });
    }
    m_io.stop();
    for (auto& thread : m_threads) {
      thread.join();
    }
  }

  io_thread_pool(const io_thread_pool&) = delete;
  io_thread_pool& operator=(const io_thread_pool&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor() { return m_io.get_executor(); }

 private:
  std::chrono::milliseconds m_drain_limit;
  std::mutex m_mutex;
  std::condition_variable m_returned_changed;
  std::size_t m_returned = 0;  // guarded by m_mutex: threads whose run() ran out of work
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::vector<std::thread> m_threads;
};

// Starts `op` on a strand of its own over `pool_executor`, as the program runs each task, and
// returns at once; the future holds its value or its exception. (On a pool's bare executor, the
// branches of an awaitable `||` would run on two threads at once, beside the group that awaits
// them.)
template <class T>
std::future<T> start_awaitable(boost::asio::any_io_executor pool_executor,
                               boost::asio::awaitable<T> op) {
  // A strand of the io_context's own executor, which the program's spawn takes as a task's; an
  // executor that is already a strand is kept.
  using bare_executor = boost::asio::io_context::executor_type;
  using tracked_executor = decltype(boost::asio::prefer(
      std::declval<bare_executor>(), boost::asio::execution::outstanding_work.tracked));
  boost::asio::any_io_executor executor = pool_executor;
  if (const auto* bare = pool_executor.target<bare_executor>())
    executor = boost::asio::make_strand(bare->context().get_executor());
  else if (const auto* tracked = pool_executor.target<tracked_executor>())
    executor = boost::asio::make_strand(tracked->context().get_executor());
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::move(op),
                          [promise = std::move(promise)](std::exception_ptr error) mutable {
                            if (error) {
                              promise.set_exception(error);
                            } else {
                              promise.set_value();
                            }
                          });
  } else {
    boost::asio::co_spawn(
        executor, std::move(op),
        [promise = std::move(promise)](std::exception_ptr error, T value) mutable {
          if (error) {
            promise.set_exception(error);
          } else {
            promise.set_value(std::move(value));
          }
        });
  }
  return future;
}

// Runs `op` on `executor` and blocks the calling (test) thread until it finishes. A test that
// would hang fails instead: past `timeout` the process stops with a message, since the operation
// may still refer to the test's locals.
template <class T>
T run_awaitable(boost::asio::any_io_executor executor, boost::asio::awaitable<T> op,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto future = start_awaitable(std::move(executor), std::move(op));
  if (future.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "run_awaitable: the operation did not finish within %lld ms\n",
                 static_cast<long long>(timeout.count()));
    std::fflush(stderr);
    std::abort();
  }
  return future.get();
}

}  // namespace quillora::testing
