#pragma once

// mpsc_channel<T>: a bounded queue from any number of senders to one receiver.
//
//     auto [tx, rx] = mpsc_channel<job>::create(32);
//
// - Senders are counted: copying a sender adds one, destroying (or moving from) one drops one.
//   When the last sender is gone, the receiver drains what is queued and then sees the end.
// - send() waits for room; waiting senders are served in arrival order. try_send() never waits.
// - The receiver's close() (also done by its destructor) refuses every later send, fails the
//   sends that wait, and drops what is queued; recv() then reports the end.
//
// Thread-safe: senders may live on any thread; send() and try_send() can be used concurrently.
// The receiver serves one recv() at a time. Waiters resume on their own executors.
// Cancellation-safe: a send cancelled while it waits throws operation_aborted and has not
// queued its item; once send() returned success the item is queued, even if the coroutine was
// cancelled at that moment. A recv() cancelled while it waits throws operation_aborted and
// takes nothing: the items stay queued for the next recv().

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/result.hpp>

#include "backend/runtime/detail/channel_handle.hpp"
#include "backend/runtime/detail/waiter.hpp"
#include "backend/runtime/errors.hpp"

namespace quillora::runtime {

namespace detail {

template <class T>
class mpsc_state {
 public:
  static constexpr wake_code k_sent = k_wake_first_custom;
  static constexpr wake_code k_closed = k_wake_first_custom + 1;

  explicit mpsc_state(std::size_t capacity) : m_capacity(capacity) {}

  // Under m_mutex: queues `item` if there is room and nobody waits before us.
  bool try_push_locked(T& item, wake_list& wakes) {
    if (m_queue.size() >= m_capacity || !m_send_waiters.empty()) {
      return false;
    }
    m_queue.push_back(std::move(item));
    wakes.add_all(m_recv_waiters, k_wake_ready);
    return true;
  }

  boost::system::result<void> try_send(T item) {
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    if (m_closed) {
      return errc::closed;
    }
    if (!try_push_locked(item, wakes)) {
      return errc::full;
    }
    return {};
  }

  // Static so that the frame keeps the channel alive even if the sender goes meanwhile.
  static boost::asio::awaitable<boost::system::result<void>> send(std::shared_ptr<mpsc_state> self,
                                                                  T item) {
    return self->send_impl(self, std::move(item));
  }

  boost::asio::awaitable<boost::system::result<void>> send_impl(std::shared_ptr<mpsc_state>,
                                                                T item) {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (is_cancelled(cs)) {
      throw_aborted();
    }
    {
      wake_list wakes;
      std::lock_guard lk(m_mutex);
      if (m_closed) {
        co_return errc::closed;
      }
      if (try_push_locked(item, wakes)) {
        co_return boost::system::result<void>();
      }
    }
    const auto code = co_await park(
        m_mutex, [this, p = &item](waiter& w, wake_list& wakes) -> std::optional<wake_code> {
          if (m_closed) {
            return k_closed;
          }
          if (try_push_locked(*p, wakes)) {
            return k_sent;
          }
          w.payload = p;
          m_send_waiters.push_back(w);
          return std::nullopt;
        });
    if (code == k_sent) {
      co_return boost::system::result<void>();
    }
    if (code == k_closed) {
      co_return errc::closed;
    }
    throw_aborted();
  }

  // The outer optional is the wait's "not yet"; the inner one is recv()'s result, nullopt
  // being the end.
  boost::asio::awaitable<std::optional<T>> recv() {
    return wait_until<std::optional<T>>(
        m_mutex, m_recv_waiters, [this](wake_list& wakes) -> std::optional<std::optional<T>> {
          if (!m_queue.empty()) {
            std::optional<T> item(std::move(m_queue.front()));
            m_queue.pop_front();
            // The freed place goes to the longest-waiting sender, whose item is queued now.
            if (waiter* w = m_send_waiters.pop_front()) {
              m_queue.push_back(std::move(*static_cast<T*>(w->payload)));
              wakes.add(*w, k_sent);
            }
            return item;
          }
          if (m_closed || m_senders == 0) {
            return std::optional<std::optional<T>>(std::in_place);  // the end
          }
          return std::nullopt;
        });
  }

  // Never allocates, so the receiver's destructor cannot fail: a deque allocates even when
  // default-constructed, so one is made only for items to drop.
  void close() noexcept {
    std::optional<std::deque<T>> dropped;  // destroyed after the lock is released
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    m_closed = true;
    if (!m_queue.empty()) {
      try {
        dropped.emplace();
        dropped->swap(m_queue);
      } catch (const std::bad_alloc&) {
        // No memory to move them out: they are destroyed here, under the lock.
        m_queue.clear();
      }
    }
    wakes.add_all(m_send_waiters, k_closed);
    wakes.add_all(m_recv_waiters, k_wake_ready);
  }

  void add_sender() {
    std::lock_guard lk(m_mutex);
    ++m_senders;
  }

  void drop_sender() {
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    if (--m_senders == 0) {
      wakes.add_all(m_recv_waiters, k_wake_ready);
    }
  }

  bool is_closed() const {
    std::lock_guard lk(m_mutex);
    return m_closed;
  }

  std::size_t size() const {
    std::lock_guard lk(m_mutex);
    return m_queue.size();
  }

  std::size_t capacity() const noexcept { return m_capacity; }

 private:
  const std::size_t m_capacity;
  mutable std::mutex m_mutex;
  std::deque<T> m_queue;      // guarded by m_mutex
  std::size_t m_senders = 0;  // guarded by m_mutex
  bool m_closed = false;      // guarded by m_mutex
  wait_queue m_send_waiters;  // guarded by m_mutex; payload: the waiting sender's T
  wait_queue m_recv_waiters;  // guarded by m_mutex
};

}  // namespace detail

template <class T>
class mpsc_channel {
 public:
  class sender;
  class receiver;

  // Capacity is the number of items the queue holds; it must be at least 1.
  static std::pair<sender, receiver> create(std::size_t capacity) {
    if (capacity == 0) {
      throw std::invalid_argument("mpsc_channel capacity must be positive");
    }
    auto st = std::make_shared<detail::mpsc_state<T>>(capacity);
    return {sender(st), receiver(st)};
  }

  // Copying a sender adds one to the count; destroying, resetting or assigning over one drops
  // one.
  class sender {
   public:
    sender() noexcept = default;

    // Waits for room and queues `value`. Fails with errc::closed when the receiver closed or
    // is gone (also while waiting). Throws operation_aborted when cancelled while waiting
    // (the item is then not queued).
    boost::asio::awaitable<boost::system::result<void>> send(T value) {
      return detail::mpsc_state<T>::send(m_state.shared(), std::move(value));
    }

    // Queues `value` when there is room now. Fails with errc::full or errc::closed (the
    // value is then dropped).
    boost::system::result<void> try_send(T value) { return m_state->try_send(std::move(value)); }

    bool is_closed() const { return m_state->is_closed(); }
    bool valid() const noexcept { return m_state.valid(); }

    // Drops this sender now (as its destructor would).
    void reset() { m_state.reset(); }

   private:
    friend class mpsc_channel;
    explicit sender(std::shared_ptr<detail::mpsc_state<T>> st) : m_state(std::move(st)) {}

    detail::counted_sender<detail::mpsc_state<T>> m_state;
  };

  // Move-only; destroying the receiver or assigning over it closes its channel.
  class receiver {
   public:
    receiver() noexcept = default;

    // The oldest queued item; waits while the queue is empty and a sender exists. Returns
    // nullopt (the end) once the queue is empty and every sender is gone, or after close().
    // Throws operation_aborted when cancelled while waiting (taking nothing).
    boost::asio::awaitable<std::optional<T>> recv() { return m_state->recv(); }

    // Refuses later sends, fails the waiting ones and drops the queued items.
    void close() {
      if (m_state.valid()) {
        m_state->close();
      }
    }

    std::size_t size() const { return m_state->size(); }
    std::size_t capacity() const noexcept { return m_state->capacity(); }
    bool valid() const noexcept { return m_state.valid(); }

   private:
    friend class mpsc_channel;
    explicit receiver(std::shared_ptr<detail::mpsc_state<T>> st) : m_state(std::move(st)) {}

    detail::channel_handle<detail::mpsc_state<T>, detail::close_channel> m_state;
  };
};

}  // namespace quillora::runtime
