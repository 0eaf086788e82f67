#pragma once

// Tasks: `spawn(executor, awaitable)` starts a coroutine as an independent task and returns a
// `join_handle<T>` to abort it or wait for its end.
//
// Executor: each task runs on a strand of its own on the io_context behind the given executor
// (an io_context executor or a strand of one; a strand passed in is not reused), so a task is a
// serial unit: it never runs on two threads at once, and abort() reaches it on that strand.
// Everything the task awaits resumes there. Other execution contexts are refused with
// std::invalid_argument.
//
// Lifetime: the task owns its coroutine (and, for the callable overload, the callable with its
// captures) until it ends. Dropping the handle detaches the task; it still runs to its end.
// Whatever the task uses must outlive it: share it, or hold a weak_ptr.
//
// Cancellation: abort() emits a terminal cancellation into the task. The operation it is
// awaiting then ends (Asio operations and this kit's waits throw operation_aborted), and so do
// the following ones while the coroutine's cancellation state stays cancelled. A task may ignore
// cancellation (for example by resetting its cancellation state); then it runs on and its
// outcome is whatever its body produced. Cancelling a coroutine that awaits join() ends only
// that join (it throws operation_aborted); the task is not affected and can be joined later.
//
// Exceptions: an exception escaping the body is caught at the task's root and becomes the
// outcome "threw" (or "cancelled" when abort() had been requested); it never reaches the
// io_context's run().

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "backend/runtime/detail/waiter.hpp"
#include "backend/runtime/join_outcome.hpp"

namespace quillora::runtime {

namespace detail {

// A new strand on the io_context behind `ex` (any io_context executor, a strand of one
// included). Throws std::invalid_argument for executors of other execution contexts.
//
// The strand is built on the plain io_context executor on purpose: it then fits in
// any_io_executor's small buffer, so copies of it never go through a heap-shared, reference
// counted target (cheaper, and free of the fence-based reference count that ThreadSanitizer
// cannot follow).
boost::asio::strand<boost::asio::io_context::executor_type> make_task_strand(
    const boost::asio::any_io_executor& ex);

class task_state_base : public std::enable_shared_from_this<task_state_base> {
 public:
  task_state_base() = default;
  task_state_base(const task_state_base&) = delete;
  task_state_base& operator=(const task_state_base&) = delete;

  // Thread-safe. Posts the emission to the task's strand; no-op once the task ended.
  void request_abort();
  bool is_finished() const;
  bool abort_was_requested() const;

  mutable std::mutex mutex;
  bool finished = false;         // guarded by mutex
  bool abort_requested = false;  // guarded by mutex
  bool outcome_taken = false;    // guarded by mutex
  wait_queue joiners;            // guarded by mutex
  // Bound to the co_spawn of the task; emitted only on `strand`.
  boost::asio::cancellation_signal signal;
  boost::asio::any_io_executor strand;
};

template <class T>
class task_state final : public task_state_base {
 public:
  // First outcome wins; an exception after an abort request counts as cancelled.
  void finish(join_outcome<T> outcome) {
    wake_list wakes;
    std::lock_guard lk(mutex);
    if (finished) {
      return;
    }
    if (outcome.threw() && abort_requested) {
      outcome = join_outcome<T>::make_cancelled();
    }
    m_outcome.emplace(std::move(outcome));
    finished = true;
    wakes.add_all(joiners, k_wake_ready);
  }

  // Under mutex, once finished.
  join_outcome<T> take_locked() {
    if (outcome_taken) {
      throw std::logic_error("join_handle: the outcome was already taken by an earlier join");
    }
    outcome_taken = true;
    join_outcome<T> out = std::move(*m_outcome);
    m_outcome.reset();
    return out;
  }

 private:
  std::optional<join_outcome<T>> m_outcome;  // guarded by mutex
};

template <class T, class Body>
boost::asio::awaitable<void> task_root(std::shared_ptr<task_state<T>> st, Body body) {
  try {
    // An abort requested before the task first ran keeps its body from running at all (the
    // emission may still be queued behind this first step on the strand).
    if (st->abort_was_requested()) {
      st->finish(join_outcome<T>::make_cancelled());
      co_return;
    }
    if constexpr (std::is_void_v<T>) {
      co_await body();
      st->finish(join_outcome<T>::make_returned({}));
    } else {
      st->finish(join_outcome<T>::make_returned(co_await body()));
    }
  } catch (...) {
    st->finish(join_outcome<T>::make_threw(std::current_exception()));
  }
}

template <class T>
struct awaitable_body {
  boost::asio::awaitable<T> a;
  boost::asio::awaitable<T> operator()() { return std::move(a); }
};

template <class F>
using body_result_t = typename std::invoke_result_t<F&>::value_type;

}  // namespace detail

template <class T>
class join_handle {
 public:
  join_handle() noexcept = default;
  explicit join_handle(std::shared_ptr<detail::task_state<T>> state) noexcept
      : m_state(std::move(state)) {}

  join_handle(join_handle&&) noexcept = default;
  join_handle& operator=(join_handle&&) noexcept = default;
  join_handle(const join_handle&) = delete;
  join_handle& operator=(const join_handle&) = delete;

  // Dropping the handle detaches the task; it keeps running.
  ~join_handle() = default;

  bool valid() const noexcept { return m_state != nullptr; }

  // Requests terminal cancellation of the task. Thread-safe; returns at once; no-op once the
  // task ended or on an empty handle.
  void abort() const {
    if (m_state) {
      m_state->request_abort();
    }
  }

  // Thread-safe.
  bool is_finished() const { return m_state && m_state->is_finished(); }

  // Waits for the task to end and returns its outcome. Resumes on the awaiting coroutine's
  // executor. Cancelling the awaiting coroutine ends this wait with operation_aborted and
  // leaves the task running. The outcome is handed out once: a second successful join throws
  // std::logic_error. The handle must stay in place (not be moved) while join() is pending.
  boost::asio::awaitable<join_outcome<T>> join() {
    auto st = m_state;
    if (!st) {
      throw std::logic_error("join_handle: join on an empty handle");
    }
    co_return co_await detail::wait_until<join_outcome<T>>(
        st->mutex, st->joiners,
        [s = st.get()](detail::wake_list&) -> std::optional<join_outcome<T>> {
          if (!s->finished) {
            return std::nullopt;
          }
          return s->take_locked();
        });
  }

 private:
  std::shared_ptr<detail::task_state<T>> m_state;
};

namespace detail {

template <class T, class Body>
join_handle<T> spawn_body(const boost::asio::any_io_executor& ex, Body body) {
  auto st = std::make_shared<task_state<T>>();
  auto strand = make_task_strand(ex);
  st->strand = strand;
  boost::asio::co_spawn(
      strand, task_root<T>(st, std::move(body)),
      boost::asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
        // Reached with an exception only when the task was aborted before its root ran.
        if (e) {
          st->finish(join_outcome<T>::make_threw(e));
        }
      }));
  return join_handle<T>(std::move(st));
}

}  // namespace detail

// Starts `task` on a new strand over `ex`. See the top of this file for the contract.
template <class T>
join_handle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return detail::spawn_body<T>(ex, detail::awaitable_body<T>{std::move(task)});
}

// Starts `f()` (a callable returning an awaitable) as a task. The callable, with its captures,
// lives as long as the task: prefer this overload for lambda coroutines with captures.
template <class F>
requires std::invocable<F&> join_handle<detail::body_result_t<F>> spawn(
    const boost::asio::any_io_executor& ex, F&& f) {
  return detail::spawn_body<detail::body_result_t<F>>(ex, std::forward<F>(f));
}

template <class Task>
auto spawn(boost::asio::io_context& ctx, Task&& task) {
  return spawn(boost::asio::any_io_executor(ctx.get_executor()), std::forward<Task>(task));
}

}  // namespace quillora::runtime
