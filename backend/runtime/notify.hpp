#pragma once

// notify: wakes waiting coroutines without carrying data.
//
// - notify_one(): wakes the first registered waiter; when none is registered it stores a single
//   permit (permits do not add up) that the next registration consumes.
// - notify_waiters(): wakes every waiter registered at that moment and stores no permit.
// - A waiter can register before it looks at shared state and wait afterwards, so a wake-up
//   that comes in between is not lost:
//       for (;;) {
//           auto reg = n.register_wait();
//           { std::lock_guard lk(state_mutex); if (ready(state)) break; }
//           co_await reg.wait();
//       }
//
// Thread-safe; notify_one()/notify_waiters() may be called from any thread, including threads
// outside the io_context (capture callbacks). They never resume a waiter inline: waiters resume
// on their own executors.
// Cancellation: a cancelled wait() throws operation_aborted. A wake-up from notify_one() that was
// delivered to a registration which then is not consumed (its wait was cancelled, or it is
// destroyed without waiting) is passed on as if notify_one() were called again.
// Lifetime: the notify must outlive every registration.

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "backend/runtime/detail/waiter.hpp"

namespace quillora::runtime {

class notify {
 public:
  // A place in the notify's waiter list, taken when it is created. Single use: one wait().
  // Neither copyable nor movable (it is linked into the list); keep it in the coroutine frame.
  class registration {
   public:
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;
    ~registration();

    // Returns at once when a wake-up reached this registration since it was created;
    // otherwise suspends until one does.
    boost::asio::awaitable<void> wait();

   private:
    friend class notify;
    explicit registration(notify& owner);

    enum class state { registered, notified_one, notified_all, consumed };

    notify* m_owner;
    state m_state = state::registered;  // guarded by m_owner->m_mutex
    registration* m_prev = nullptr;     // links in m_owner->m_registrations
    registration* m_next = nullptr;
    bool m_linked = false;
    detail::wait_queue m_parked;  // the coroutine suspended in wait(), if any
  };

  notify() = default;
  notify(const notify&) = delete;
  notify& operator=(const notify&) = delete;

  void notify_one();
  void notify_waiters();

  registration register_wait() { return registration(*this); }

  // register_wait() followed by its wait().
  boost::asio::awaitable<void> notified();

 private:
  void link(registration& r);
  void unlink(registration& r);
  // Under m_mutex. Delivers one notify_one() wake-up: to the first registration, else as the
  // stored permit.
  void deliver_one(detail::wake_list& wakes);

  std::mutex m_mutex;
  bool m_permit = false;           // guarded by m_mutex
  registration* m_head = nullptr;  // guarded by m_mutex; FIFO of registrations
  registration* m_tail = nullptr;
};

}  // namespace quillora::runtime
