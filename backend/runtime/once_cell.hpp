#pragma once

// once_cell<T>: a value set at most once; the first set() wins and later ones are refused.
// Coroutines can wait for the value.
//
// Thread-safe. Once set, the value never changes, so get() hands out a pointer that stays valid
// as long as the cell. Waiters resume on their own executors; a cancelled wait() throws
// operation_aborted. Lifetime: the cell must outlive every pending wait().

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "backend/runtime/detail/waiter.hpp"

namespace quillora::runtime {

template <class T>
class once_cell {
 public:
  once_cell() = default;
  once_cell(const once_cell&) = delete;
  once_cell& operator=(const once_cell&) = delete;

  // Stores `value` when the cell is empty and wakes every waiter. Returns false (dropping
  // `value`) when a value was set before.
  bool set(T value) {
    detail::wake_list wakes;
    std::lock_guard lk(m_mutex);
    if (m_value) {
      return false;
    }
    m_value.emplace(std::move(value));
    wakes.add_all(m_waiters, detail::k_wake_ready);
    return true;
  }

  // The value, or null while unset.
  const T* get() const {
    std::lock_guard lk(m_mutex);
    return m_value ? &*m_value : nullptr;
  }

  // Waits until the cell is set and returns a copy of the value.
  boost::asio::awaitable<T> wait() const {
    return detail::wait_until<T>(m_mutex, m_waiters, [this](detail::wake_list&) {
      return m_value;  // a copy
    });
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<T> m_value;              // guarded by m_mutex; immutable once engaged
  mutable detail::wait_queue m_waiters;  // guarded by m_mutex
};

}  // namespace quillora::runtime
