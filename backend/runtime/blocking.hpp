#pragma once

// run_blocking: runs a blocking call (credential store, file system) on the blocking pool, a
// separate asio::thread_pool, so that the io_context's worker threads only wait for its result.
//
// The calling coroutine suspends; `fn` runs on a pool thread; the result (or the exception `fn`
// threw) is delivered back on the caller's executor. Not cancellable: a blocking call cannot be
// interrupted, so the await ends only when `fn` returns (bound the caller with with_deadline to
// abandon it). `fn` is moved to the pool thread and destroyed there, before the caller resumes.
// When the await ends, the pool thread holds nothing of the caller's any more: not its work on
// the io_context, not `fn`, so the caller may stop and destroy its io_context at once.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillora::runtime {

// The process-wide blocking pool (created on first use). shutdown_blocking_pool() at exit waits
// for the calls still running.
boost::asio::thread_pool& blocking_pool();
void shutdown_blocking_pool();

// Waits until no run_blocking call is queued or running on any pool, or `limit` has passed;
// true when none is. A call in flight writes its result into its caller's coroutine frame, so
// the io_context whose frames those are may be destroyed only once this returned true (or its
// threads were stopped and the process ends without destroying it). Any thread but a pool's.
[[nodiscard]] bool wait_for_blocking_calls(std::chrono::milliseconds limit);

namespace detail {

// The count of run_blocking calls queued or running, for wait_for_blocking_calls.
void blocking_call_started() noexcept;
void blocking_call_ended() noexcept;

template <class R>
struct blocking_result {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

// The pool thread's last word: set once it has let go of the caller's io_context. The resumed
// caller waits for it, which takes at most the few instructions between the pool thread's
// post() and its release.
class blocking_handoff {
 public:
  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_released = true;
    }
    m_released_cv.notify_one();
  }
  void wait() {
    std::unique_lock lock(m_mutex);
    m_released_cv.wait(lock, [this] { return m_released; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_released_cv;
  bool m_released = false;
};

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool,
                                                              F fn) {
  using result_type = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<result_type>, "run_blocking returns values, not references");
  detail::blocking_result<result_type> out;
  // Shared, not on the frame: the pool thread signals it after the caller may have resumed.
  auto handoff = std::make_shared<detail::blocking_handoff>();

  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&pool, &out, &fn, &handoff](auto handler) {
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        detail::blocking_call_started();
        boost::asio::post(pool, [h = std::move(handler), w = std::optional(std::move(work)),
                                 handoff, &out, f = std::optional<F>(std::move(fn))]() mutable {
          try {
            if constexpr (std::is_void_v<result_type>) {
              (*f)();
              out.value.emplace(true);
            } else {
              out.value.emplace((*f)());
            }
          } catch (...) {
            out.error = std::current_exception();
          }
          f.reset();
          {
            // A copy of the caller's executor (a strand holds its io_context's service): gone
            // before the release below, like the work.
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
          }
          // The work is released only after post() returned: post() still touches the caller's
          // io_context after queueing, so it must not run out of work before that.
          w.reset();
          handoff->release();
          detail::blocking_call_ended();
        });
      },
      boost::asio::use_awaitable);
  handoff->wait();

  if (out.error) {
    std::rethrow_exception(out.error);
  }
  if constexpr (!std::is_void_v<result_type>) {
    co_return std::move(*out.value);
  }
}

// run_blocking on blocking_pool().
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(blocking_pool(), std::move(fn));
}

}  // namespace quillora::runtime
