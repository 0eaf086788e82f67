#pragma once

#include <exception>
#include <functional>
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
// Lifetime: stop() ends the workers; no handler runs afterwards, and the queued handlers and the
// frames of unfinished coroutines are kept, so that whatever still writes into them (a call on the
// blocking pool) can finish. The destructor stops, then destroys the io_context and with it every
// queued handler and every frame parked in it (on a timer or a socket). Anything that holds an
// executor of the pool (a strand, a task's handle) must be gone before the destructor runs.
namespace quillora::runtime {

class worker_pool {
 public:
  using escape_handler = std::function<void(std::exception_ptr)>;

  // `threads` is at least 1.
  worker_pool(unsigned threads, escape_handler on_escape);
  ~worker_pool();

  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Any thread.
  [[nodiscard]] boost::asio::any_io_executor executor();

  // Stops the io_context and joins the workers; idempotent. Not from a worker thread.
  void stop();

 private:
  void work_loop();

  escape_handler m_on_escape;
  std::optional<boost::asio::io_context> m_io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::vector<std::thread> m_threads;
};

}  // namespace quillora::runtime
