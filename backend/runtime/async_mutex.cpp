/*
 * Implements a coroutine lock as one flag plus a queue of parked waiters, both touched only under
 * a short-held std::mutex. lock() tries the free case first and parks otherwise; a guard's
 * unlock() ends in release(), which either wakes the front waiter with the granted code or clears
 * the flag.
 */
#include "backend/runtime/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>

namespace quillora::runtime {
namespace {
// The lock passed to the woken waiter, which now owns it.
constexpr detail::wake_code k_granted = detail::k_wake_first_custom;
}  // namespace

async_mutex::guard::guard(guard&& other) noexcept
    : m_mutex(std::exchange(other.m_mutex, nullptr)) {}

async_mutex::guard& async_mutex::guard::operator=(guard&& other) noexcept {
  if (this != &other) {
    unlock();
    m_mutex = std::exchange(other.m_mutex, nullptr);
  }
  return *this;
}

async_mutex::guard::~guard() {
  unlock();
}

void async_mutex::guard::unlock() noexcept {
  // Clearing the pointer first makes a repeated unlock() do nothing, so an early unlock followed
  // by the destructor releases once.
  if (auto* m = std::exchange(m_mutex, nullptr)) {
    m->release();
  }
}

boost::asio::awaitable<async_mutex::guard> async_mutex::lock() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cs)) {
    detail::throw_aborted();
  }
  if (auto g = try_lock()) {
    co_return std::move(*g);
  }
  const auto code = co_await detail::park(
      m_mutex, [this](detail::waiter& w, detail::wake_list&) -> std::optional<detail::wake_code> {
        // The holder may have released since try_lock() failed; queueing on a free mutex would
        // leave nobody to wake this waiter.
        if (!m_locked && m_waiters.empty()) {
          m_locked = true;
          return k_granted;
        }
        m_waiters.push_back(w);
        return std::nullopt;
      });
  if (code != k_granted) {
    detail::throw_aborted();
  }
  guard g(*this);
  if (detail::is_cancelled(cs)) {
    g.unlock();  // granted while being cancelled: pass it on
    detail::throw_aborted();
  }
  co_return g;
}

std::optional<async_mutex::guard> async_mutex::try_lock() {
  std::lock_guard lk(m_mutex);
  if (m_locked || !m_waiters.empty()) {
    return std::nullopt;
  }
  m_locked = true;
  return guard(*this);
}

bool async_mutex::is_locked() const {
  std::lock_guard lk(m_mutex);
  return m_locked;
}

void async_mutex::release() noexcept {
  // Declared before the lock guard, so it is destroyed after m_mutex is unlocked.
  detail::wake_list wakes;
  std::lock_guard lk(m_mutex);
  if (detail::waiter* next = m_waiters.pop_front()) {
    wakes.add(*next, k_granted);  // stays locked: ownership moves to `next`
  } else {
    m_locked = false;
  }
}

}  // namespace quillora::runtime
