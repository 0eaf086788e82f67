#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

// The program's run-time: one io_context run by a small pool of worker threads, where every task
// and manager of the back end runs.
//
// Threads: the workers are started by the constructor and run until stop(). A handler that throws
// does not end its thread: the exception goes to `on_escape` (on that thread; it must not throw)
// and the thread runs on.
//
// Lifetime: stop() first drains: the workers go on running what is queued (a cancellation that a
// task's abort posted, the completions it wakes, the task's own end) until nothing is left to run,
// for at most `drain_limit`; work that stays parked (a timer far ahead, a socket wait) would keep
// them busy, so at the limit the io_context is stopped anyway. No handler runs afterwards; the
// queued handlers and the frames of unfinished coroutines are kept, so that whatever still writes
// into them (a call on the blocking pool) can finish. The destructor stops, then destroys the
// io_context and with it every queued handler and every frame parked in it. Anything that holds
// an executor of the pool (a strand, a task's handle) must be gone before the destructor runs.
namespace quillora::runtime {

// How long stop() lets the workers run out of queued work before it stops them.
inline constexpr std::chrono::milliseconds k_pool_drain_limit{100};

class worker_pool {
 public:
  using escape_handler = std::function<void(std::exception_ptr)>;

  // `threads` is at least 1.
  worker_pool(unsigned threads, escape_handler on_escape,
              std::chrono::milliseconds drain_limit = k_pool_drain_limit);
  ~worker_pool();

  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Any thread.
  [[nodiscard]] boost::asio::any_io_executor executor();

  // Drains (above), stops the io_context and joins the workers; idempotent. Not from a worker
  // thread.
  void stop();

 private:
  void work_loop();

  escape_handler m_on_escape;
  std::chrono::milliseconds m_drain_limit;
  std::mutex m_mutex;
  std::condition_variable m_worker_returned;
  std::size_t m_returned_workers = 0;  // guarded by m_mutex: workers whose run() ran out of work
  std::optional<boost::asio::io_context> m_io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::vector<std::thread> m_threads;
};

}  // namespace quillora::runtime
