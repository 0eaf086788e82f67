#pragma once

// A mutex for state held across co_await. Waiters are served strictly in arrival order (FIFO);
// the lock is handed over directly to the first waiter on unlock, so a newcomer never barges in.
//
// Thread-safe. A waiter resumes on its own coroutine's executor.
// Cancellation: a waiter whose coroutine is cancelled leaves the queue and lock() throws
// system_error(operation_aborted). If the lock was handed to it at the same moment, it passes
// the lock on to the next waiter before throwing, so nobody is left waiting on a lock that no
// one holds.
// Lifetime: the mutex must outlive every guard and every pending lock().

#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backend/runtime/detail/waiter.hpp"

namespace quillora::runtime {

class async_mutex {
 public:
  // Owns the lock while it holds a mutex; move-only; unlocks on destruction.
  class guard {
   public:
    guard() noexcept = default;
    guard(guard&& other) noexcept;
    guard& operator=(guard&& other) noexcept;
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    ~guard();

    bool owns_lock() const noexcept { return m_mutex != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    // Releases the lock early (hands it to the next waiter, if any).
    void unlock() noexcept;

   private:
    friend class async_mutex;
    explicit guard(async_mutex& m) noexcept : m_mutex(&m) {}

    async_mutex* m_mutex = nullptr;
  };

  async_mutex() = default;
  async_mutex(const async_mutex&) = delete;
  async_mutex& operator=(const async_mutex&) = delete;

  // Waits for the lock, behind everyone who asked before.
  boost::asio::awaitable<guard> lock();

  // Takes the lock only when it is free and nobody waits for it.
  std::optional<guard> try_lock();

  // Whether some guard holds the lock at this moment (for tests and assertions).
  bool is_locked() const;

 private:
  void release() noexcept;

  mutable std::mutex m_mutex;
  bool m_locked = false;         // guarded by m_mutex
  detail::wait_queue m_waiters;  // guarded by m_mutex
};

}  // namespace quillora::runtime
