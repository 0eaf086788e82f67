#pragma once

// The one parking mechanism behind every waiting operation of the kit.
//
// A coroutine that must wait is "parked": a heap node (`waiter`) holding its completion handler
// is linked into a queue of the primitive, under the primitive's std::mutex. Whoever later
// unlinks the node (a producer, an unlock, the clock, or the coroutine's own cancellation slot)
// owns it and wakes it exactly once with a `wake_code`, after releasing the lock. Waking does not
// resume the coroutine inline (but see dispatch below): the handler is posted to its associated
// executor (for a task of `spawn`, its strand), where the cancellation slot is cleared before the
// handler runs.
//
// A primitive may wake as a continuation instead (asio::defer): when the waking code runs in a
// handler of the same io_context, the woken coroutine is queued on that thread and runs there
// once the current handler returns, without waking another thread; from anywhere else it is
// posted as above. This suits hand-offs where the waker is about to suspend or finish soon (a
// channel's sender or receiver), and costs the woken coroutine the rest of the waker's step.
//
// A waker that may already run on the woken coroutine's own executor (a timer's handler bound to
// the sleeper's strand) can wake by dispatch instead: there the coroutine resumes inside the
// waker's call, before it returns; anywhere else it is posted as above. An io_context run by
// several threads hands each handler it queues while others wait to an idle worker, so every
// posted hop of a chain wakes one more thread; a chain that stays in one handler wakes none.
//
// Thread model: a parked coroutine's cancellation slot is emitted on the coroutine's own
// executor (tasks of `spawn` run on a strand, and `join_handle::abort` emits there), so the
// cancellation handler installed here never runs concurrently with the coroutine installing or
// clearing it. Producers may run on any thread.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/runtime/detail/throw_aborted.hpp"

namespace quillora::runtime::detail {

// Why a parked coroutine was resumed. Values from k_wake_first_custom up are primitive-specific.
using wake_code = std::uint32_t;
inline constexpr wake_code k_wake_cancelled = 0;  // its cancellation slot fired while it was parked
inline constexpr wake_code k_wake_ready = 1;  // the state it waited for may be there: look again
inline constexpr wake_code k_wake_first_custom = 2;

// True once the coroutine owning `cs` has been cancelled (after its cancellation filter).
inline bool is_cancelled(const boost::asio::cancellation_state& cs) noexcept {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

class wait_queue;

// How a waiter is resumed (see the top of this file).
enum class wake_mode { post, continuation, dispatch };

class waiter {
 public:
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;

  // Posts `code` to the parked coroutine and gives up *this. Called exactly once, with no
  // primitive lock held, after the node left its queue (or never entered one).
  // With wake_mode::dispatch the caller must hold no lock that the coroutine may take, and expect
  // the coroutine to have run on (or ended) when this returns.
  void wake(wake_code code, wake_mode mode = wake_mode::post) noexcept { resume(code, mode); }
  // The same, as a continuation of the calling handler (see the top of this file).
  void wake_as_continuation(wake_code code) noexcept { resume(code, wake_mode::continuation); }

  // A pointer into the parked coroutine's frame (for example the item a sender hands over, or
  // a sleeper's deadline). The frame stays alive while the node is queued, because the node
  // owns the coroutine through its handler.
  void* payload = nullptr;

  // Maintained by wait_queue and wake_list; guarded by `*lock`.
  waiter* prev = nullptr;
  waiter* next = nullptr;
  wait_queue* queue = nullptr;
  std::mutex* lock = nullptr;
  wake_code pending_code = k_wake_ready;

 protected:
  waiter() = default;
  ~waiter() = default;

  virtual void resume(wake_code code, wake_mode mode) noexcept = 0;
};

// Intrusive FIFO of parked waiters. Not synchronised: the owner's mutex guards it.
class wait_queue {
 public:
  wait_queue() = default;
  wait_queue(const wait_queue&) = delete;
  wait_queue& operator=(const wait_queue&) = delete;

  bool empty() const noexcept { return m_head == nullptr; }
  waiter* front() const noexcept { return m_head; }
  std::size_t size() const noexcept { return m_size; }

  void push_back(waiter& w) noexcept { insert_before(nullptr, w); }

  // Links `w` before `pos` (at the back when `pos` is null).
  void insert_before(waiter* pos, waiter& w) noexcept {
    w.queue = this;
    w.next = pos;
    w.prev = pos ? pos->prev : m_tail;
    (w.prev ? w.prev->next : m_head) = &w;
    (pos ? pos->prev : m_tail) = &w;
    ++m_size;
  }

  void erase(waiter& w) noexcept {
    (w.prev ? w.prev->next : m_head) = w.next;
    (w.next ? w.next->prev : m_tail) = w.prev;
    w.prev = w.next = nullptr;
    w.queue = nullptr;
    --m_size;
  }

  waiter* pop_front() noexcept {
    waiter* w = m_head;
    if (w) {
      erase(*w);
    }
    return w;
  }

 private:
  waiter* m_head = nullptr;
  waiter* m_tail = nullptr;
  std::size_t m_size = 0;
};

// Waiters unlinked under a lock, woken when the list is destroyed or run() is called. Declare it
// before the lock guard so that it runs after the guard released the lock.
class wake_list {
 public:
  using how = wake_mode;

  explicit wake_list(how h = how::post) noexcept : m_how(h) {}
  wake_list(const wake_list&) = delete;
  wake_list& operator=(const wake_list&) = delete;
  ~wake_list() { run(); }

  // `w` must already be unlinked from its queue.
  void add(waiter& w, wake_code code) noexcept {
    w.pending_code = code;
    w.next = nullptr;
    (m_tail ? m_tail->next : m_head) = &w;
    m_tail = &w;
  }

  // Unlinks every waiter of `q` and adds it with `code`, keeping the queue's order.
  void add_all(wait_queue& q, wake_code code) noexcept {
    while (waiter* w = q.pop_front()) {
      add(*w, code);
    }
  }

  void run() noexcept {
    waiter* w = std::exchange(m_head, nullptr);
    m_tail = nullptr;
    while (w) {
      waiter* next = w->next;
      w->wake(w->pending_code, m_how);
      w = next;
    }
  }

 private:
  how m_how;
  waiter* m_head = nullptr;
  waiter* m_tail = nullptr;
};

// Installed in the parked coroutine's cancellation slot. Runs on the coroutine's executor.
struct cancel_waiter {
  waiter* node;

  void operator()(boost::asio::cancellation_type_t type) const noexcept {
    if (type == boost::asio::cancellation_type::none) {
      return;
    }
    {
      std::lock_guard lk(*node->lock);
      if (node->queue == nullptr) {
        return;  // already unlinked by someone who will wake it
      }
      node->queue->erase(*node);
    }
    node->wake(k_wake_cancelled);
  }
};

template <class Handler>
class handler_waiter final : public waiter {
 public:
  explicit handler_waiter(Handler&& h)
      : m_handler(std::move(h)),
        m_work(boost::asio::prefer(boost::asio::get_associated_executor(m_handler),
                                   boost::asio::execution::outstanding_work.tracked)),
        m_slot(boost::asio::get_associated_cancellation_slot(m_handler)) {}

  void arm_cancellation() {
    if (m_slot.is_connected()) {
      m_slot.template emplace<cancel_waiter>(cancel_waiter{this});
    }
  }

 private:
  void resume(wake_code code, wake_mode mode) noexcept override {
    auto ex = boost::asio::get_associated_executor(m_handler);
    // Held until post() (or defer(), dispatch()) has returned: the waking thread may be outside the
    // io_context, and post() still touches the scheduler after queueing, so the io_context must
    // not run out of work (and be torn down) before that.
    auto work = std::move(m_work);
    completion c{std::unique_ptr<handler_waiter>(this), code};
    switch (mode) {
      case wake_mode::continuation:
        boost::asio::defer(ex, std::move(c));
        break;
      case wake_mode::dispatch:
        boost::asio::dispatch(ex, std::move(c));
        break;
      case wake_mode::post:
        boost::asio::post(ex, std::move(c));
        break;
    }
  }

  struct completion {
    std::unique_ptr<handler_waiter> self;
    wake_code code;

    completion(std::unique_ptr<handler_waiter> s, wake_code c) : self(std::move(s)), code(c) {}
    completion(completion&&) noexcept = default;
    completion& operator=(completion&&) = delete;

    // Destroyed without running only when its executor shuts down: remove our cancellation
    // handler so it cannot outlive the node.
    ~completion() {
      if (self && self->m_slot.is_connected()) {
        self->m_slot.clear();
      }
    }

    void operator()() {
      if (self->m_slot.is_connected()) {
        self->m_slot.clear();
      }
      Handler handler = std::move(self->m_handler);
      self.reset();
      std::move(handler)(code);
    }
  };

  using work_type = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  Handler m_handler;
  work_type m_work;
  boost::asio::cancellation_slot m_slot;
};

template <class Arm>
struct park_initiation {
  std::mutex* lock;
  Arm arm;
  wake_list::how how;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto* node = new handler_waiter<std::decay_t<Handler>>(std::forward<Handler>(handler));
    node->lock = lock;
    node->arm_cancellation();
    std::optional<wake_code> now;
    wake_list others(how);
    {
      std::lock_guard lk(*lock);
      now = arm(static_cast<waiter&>(*node), others);
    }
    if (now) {
      node->wake(*now, how);
    }
  }
};

// Parks the calling coroutine. `arm(waiter&, wake_list&)` runs with `lock` held: it either
// returns a code to resume with at once (the node is not queued), or links the node into one of
// the primitive's queues and returns nullopt. Waiters it unlinks for others go into the
// wake_list and are woken after the lock is released. Both wake-ups, the coroutine's own at once
// and those of the others, go as `how` says (post or continuation: a coroutine that parks is not
// on the stack of a waker). The awaitable yields the wake code; a
// cancellation of the awaiting coroutine while queued yields k_wake_cancelled.
template <class Arm>
boost::asio::awaitable<wake_code> park(std::mutex& lock, Arm arm,
                                       wake_list::how how = wake_list::how::post) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(wake_code)>(
      park_initiation<Arm>{&lock, std::move(arm), how}, boost::asio::use_awaitable);
}

// The receive loop of the kit's waiting operations: waits until `poll` yields a value and
// returns it. `poll(wake_list&)` runs with `lock` held and returns std::optional<R>: a value ends
// the wait (poll may take it out of the primitive, and put the waiters it serves into the
// wake_list); nullopt means not yet. It is tried first without parking, then once more while
// parking, so that a change in between is not missed; if it still has nothing, the coroutine is
// queued on `queue` until it is woken, and tries again. A cancellation seen before a try throws
// operation_aborted and takes nothing: what the waiter was woken for stays in the primitive. An
// exception from `poll` reaches the caller, also when thrown while parking.
template <class R, class Poll>
boost::asio::awaitable<R> wait_until(std::mutex& lock, wait_queue& queue, Poll poll) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  for (;;) {
    if (is_cancelled(cs)) {
      throw_aborted();
    }
    {
      wake_list wakes;
      std::lock_guard lk(lock);
      if (std::optional<R> r = poll(wakes)) {
        co_return std::move(*r);
      }
    }
    std::optional<R> ready;
    std::exception_ptr failure;
    const auto code =
        co_await park(lock, [&](waiter& w, wake_list& wakes) -> std::optional<wake_code> {
          try {
            if (std::optional<R> r = poll(wakes)) {
              ready.emplace(std::move(*r));
              return k_wake_ready;
            }
          } catch (...) {
            failure = std::current_exception();
            return k_wake_ready;
          }
          queue.push_back(w);
          return std::nullopt;
        });
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (ready) {
      co_return std::move(*ready);
    }
    if (code != k_wake_ready) {
      throw_aborted();
    }
  }
}

}  // namespace quillora::runtime::detail
