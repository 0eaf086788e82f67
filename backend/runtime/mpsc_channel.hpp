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
// The receiver serves one recv() at a time. A sender must stay alive (not reset, destroyed or
// assigned over) until a send() it started has completed.
//
// Waking: waiters resume on their own executors. A hand-off between the two ends (the item that
// a waiting receiver gets, the place that a waiting sender gets) made by a coroutine of the same
// io_context runs as that coroutine's continuation: the woken end resumes on the waker's thread
// once the waker suspends, without waking another thread. Ends that exchange items and otherwise
// wait for I/O thus hand over cheaply; two ends that both compute for long without suspending
// take turns on one thread instead of running side by side. From other threads (a capture thread
// calling try_send()) the woken end is posted.
//
// Waking without an item: a `waker` (made by the receiver, any number of copies, usable from any
// thread) sets a pending wake-up that recv_or_wake() reports instead of an item, consuming it;
// wake-ups do not add up. plain recv() ignores them. A waker counts as no sender: it neither keeps
// the channel from ending nor reopens it. This lets a receiver wait on its channel alone while
// rarer sources (a timer task, a watch on the other side's life) still reach it, without a race
// of several waits that costs every item a round of cancellations.
//
// Cancellation-safe: a send cancelled while it waits throws operation_aborted and has not
// queued its item; once send() returned success the item is queued, even if the coroutine was
// cancelled at that moment. A recv() or recv_or_wake() cancelled while it waits throws
// operation_aborted and takes nothing: the items, and a pending wake-up, stay for the next one.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/result.hpp>

#include "backend/runtime/detail/channel_handle.hpp"
#include "backend/runtime/detail/mpsc_ring.hpp"
#include "backend/runtime/detail/waiter.hpp"
#include "backend/runtime/errors.hpp"

namespace quillora::runtime {

// What recv_or_wake() yields: an item; or `woken` (no item taken); or neither: the end.
template <class T>
struct recv_or_wake_result {
  std::optional<T> item;
  bool woken = false;
};

namespace detail {

// The items live in an mpsc_ring: a sender that finds room, and the receiver that finds an item,
// take no lock. m_mutex guards only the waiting: the parked senders and receiver, the sender
// count and closing. Two flags tell the lock-free side when it must take the lock:
//
// - m_recv_waiting: set by the receiver (under the lock) before it looks at the ring a last time
//   and parks; a sender reads it after publishing an item, and wakes the receiver.
// - m_senders_waiting: set by a sender (under the lock) once it queued itself, before it looks for
//   room a last time; the receiver reads it after freeing a slot, and hands the free slots to the
//   waiting senders, longest-waiting first. While it is set, senders go through the lock and
//   queue behind the waiting ones (a sender that read it just before it was set may still take
//   a place first; such sends overlap, and overlapping sends have no order).
//
// Each side stores its flag and then looks at the ring, while the other side stores to the ring
// and then reads the flag, all seq_cst: at least one of them sees the other, so no wake-up and
// no free slot is missed.
//
// Nothing may fail once a sender claimed a slot of the ring. An item whose move constructor may
// throw is therefore moved into a box of its own (allocated) when send() or try_send() starts,
// where a failure leaves the channel untouched, and the ring holds the box.
template <class T>
class mpsc_state {
  static constexpr bool k_boxed = !std::is_nothrow_move_constructible_v<T>;
  using stored = std::conditional_t<k_boxed, std::unique_ptr<T>, T>;

  // The form the ring holds: `item` itself, or a new box holding it.
  static decltype(auto) store(T& item) {
    if constexpr (k_boxed) {
      return std::make_unique<T>(std::move(item));
    } else {
      return (item);
    }
  }

  static T& stored_item(stored& s) noexcept {
    if constexpr (k_boxed) {
      return *s;
    } else {
      return s;
    }
  }

 public:
  static constexpr wake_code k_sent = k_wake_first_custom;
  static constexpr wake_code k_closed = k_wake_first_custom + 1;
  // Hand-offs between the two ends (an item for the receiver, a slot for a sender) wake as
  // continuations: the waker is a sender or the receiver, which suspends or goes on to its next
  // item shortly, and the woken end then runs on the same thread without a cross-thread wake-up.
  // Closing and the last sender's departure post as usual.
  static constexpr wake_list::how k_hand_off = wake_list::how::continuation;

  explicit mpsc_state(std::size_t capacity) : m_ring(capacity) {}

  boost::system::result<void> try_send(T value) {
    if (m_closed.load(std::memory_order_acquire)) {
      return errc::closed;
    }
    decltype(auto) item = store(value);
    if (m_senders_waiting.load(std::memory_order_seq_cst)) {
      wake_list wakes(k_hand_off);
      std::lock_guard lk(m_mutex);
      return push_locked(item, wakes) ? boost::system::result<void>() : errc::full;
    }
    if (!m_ring.try_push(item)) {
      return errc::full;
    }
    wake_receiver();
    return {};
  }

  boost::asio::awaitable<boost::system::result<void>> send(T value) {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (is_cancelled(cs)) {
      throw_aborted();
    }
    if (m_closed.load(std::memory_order_acquire)) {
      co_return errc::closed;
    }
    decltype(auto) item = store(value);
    if (!m_senders_waiting.load(std::memory_order_seq_cst) && m_ring.try_push(item)) {
      wake_receiver();
      co_return boost::system::result<void>();
    }
    {
      wake_list wakes(k_hand_off);
      std::lock_guard lk(m_mutex);
      if (m_closed.load(std::memory_order_relaxed)) {
        co_return errc::closed;
      }
      if (push_locked(item, wakes)) {
        co_return boost::system::result<void>();
      }
    }
    const auto code = co_await park(
        m_mutex,
        [this, p = &item](waiter& w, wake_list& wakes) -> std::optional<wake_code> {
          if (m_closed.load(std::memory_order_relaxed)) {
            return k_closed;
          }
          if (push_locked(*p, wakes)) {
            return k_sent;
          }
          w.payload = p;
          m_send_waiters.push_back(w);
          m_senders_waiting.store(true, std::memory_order_seq_cst);
          // A slot freed before the flag was visible was not handed over by the receiver.
          serve_senders_locked(wakes);
          return std::nullopt;
        },
        k_hand_off);
    if (code == k_sent) {
      co_return boost::system::result<void>();
    }
    if (code == k_closed) {
      co_return errc::closed;
    }
    throw_aborted();
  }

  // Receiver side only.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto got = co_await receive<false>();
    co_return std::move(got.item);
  }

  // Receiver side only.
  boost::asio::awaitable<recv_or_wake_result<T>> recv_or_wake() { return receive<true>(); }

  // Any thread. Sets the pending wake-up and wakes a receiver parked in recv_or_wake(). Posted,
  // not a continuation: the waker is no end of the channel and may go on computing.
  void wake() {
    m_wake_pending.store(true, std::memory_order_seq_cst);
    if (m_recv_waiting.load(std::memory_order_seq_cst)) {
      wake_list wakes;
      std::lock_guard lk(m_mutex);
      wake_receiver_locked(wakes);
    }
  }

  // Receiver side only.
  void close() {
    {
      wake_list wakes;
      std::lock_guard lk(m_mutex);
      m_closed.store(true, std::memory_order_release);
      wakes.add_all(m_send_waiters, k_closed);
      m_senders_waiting.store(false, std::memory_order_relaxed);
      wakes.add_all(m_recv_waiters, k_wake_ready);
      m_recv_waiting.store(false, std::memory_order_relaxed);
    }
    drop_queued();  // after the lock is released
  }

  void add_sender() {
    std::lock_guard lk(m_mutex);
    ++m_senders;
  }

  void drop_sender() {
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    if (--m_senders == 0) {
      wake_receiver_locked(wakes);
    }
  }

  bool is_closed() const { return m_closed.load(std::memory_order_acquire); }
  std::size_t size() const { return m_ring.size(); }
  std::size_t capacity() const noexcept { return m_ring.capacity(); }

 private:
  // The receive loop of recv() and recv_or_wake(). With `Wakeable`, a pending wake-up is
  // reported (and consumed) before any item; without, it is not looked at, and a receiver parked
  // here is woken by wake() only to look again and park on.
  template <bool Wakeable>
  boost::asio::awaitable<recv_or_wake_result<T>> receive() {
    using result = recv_or_wake_result<T>;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (is_cancelled(cs)) {
        throw_aborted();
      }
      if (m_closed.load(std::memory_order_relaxed)) {
        drop_queued();  // what a send racing with close() still put in
        co_return result{};
      }
      if constexpr (Wakeable) {
        if (m_wake_pending.load(std::memory_order_seq_cst)) {
          bool ended = false;
          {
            std::lock_guard lk(m_mutex);
            ended = !m_ring.front_ready() && m_senders == 0;
          }
          if (ended) {
            co_return result{};  // only the end is reported once the channel has ended
          }
          m_wake_pending.store(false, std::memory_order_seq_cst);
          co_return result{std::nullopt, true};
        }
      }
      if (std::optional<T> item = take()) {
        co_return result{std::move(item), false};
      }
      {
        std::lock_guard lk(m_mutex);
        if (m_ring.front_ready()) {
          continue;
        }
        if (m_senders == 0) {
          co_return result{};  // the end: every sender is gone and the ring is drained
        }
      }
      const auto code = co_await park(
          m_mutex,
          [this](waiter& w, wake_list&) -> std::optional<wake_code> {
            m_recv_waiting.store(true, std::memory_order_seq_cst);
            // Read after the flag above is stored, as wake() reads the flag after storing
            // the wake-up: one of the two sees the other.
            const bool woken = Wakeable && m_wake_pending.load(std::memory_order_seq_cst);
            if (woken || m_ring.front_ready() || m_senders == 0 ||
                m_closed.load(std::memory_order_relaxed)) {
              m_recv_waiting.store(false, std::memory_order_relaxed);
              return k_wake_ready;
            }
            m_recv_waiters.push_back(w);
            return std::nullopt;
          },
          k_hand_off);
      if (code != k_wake_ready) {
        throw_aborted();
      }
    }
  }

  // Receiver side: the next item, handing the freed slot to a waiting sender. When moving the
  // item out throws, it stays queued.
  std::optional<T> take() {
    stored* front = m_ring.front();
    if (front == nullptr) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(stored_item(*front)));
    m_ring.pop_front();
    if (m_senders_waiting.load(std::memory_order_seq_cst)) {
      wake_list wakes(k_hand_off);
      std::lock_guard lk(m_mutex);
      serve_senders_locked(wakes);
    }
    return item;
  }

  // Receiver side: destroys what is queued, in place.
  void drop_queued() noexcept {
    while (m_ring.front() != nullptr) {
      m_ring.pop_front();
    }
  }

  // Under m_mutex: pushes `item` if nobody waits before it and there is room.
  bool push_locked(stored& item, wake_list& wakes) {
    if (!m_send_waiters.empty()) {
      return false;
    }
    m_senders_waiting.store(false, std::memory_order_relaxed);  // a cancelled waiter's leftover
    if (!m_ring.try_push(item)) {
      return false;
    }
    wake_receiver_locked(wakes);
    return true;
  }

  // Under m_mutex: the free slots go to the waiting senders, longest-waiting first.
  void serve_senders_locked(wake_list& wakes) {
    while (waiter* w = m_send_waiters.front()) {
      if (!m_ring.try_push(*static_cast<stored*>(w->payload))) {
        return;  // still full; the flag stays set
      }
      m_send_waiters.pop_front();
      wakes.add(*w, k_sent);
      wake_receiver_locked(wakes);
    }
    m_senders_waiting.store(false, std::memory_order_relaxed);
  }

  void wake_receiver() {
    if (m_recv_waiting.load(std::memory_order_seq_cst)) {
      wake_list wakes(k_hand_off);
      std::lock_guard lk(m_mutex);
      wake_receiver_locked(wakes);
    }
  }

  void wake_receiver_locked(wake_list& wakes) {
    if (m_recv_waiting.load(std::memory_order_relaxed)) {
      m_recv_waiting.store(false, std::memory_order_relaxed);
      wakes.add_all(m_recv_waiters, k_wake_ready);
    }
  }

  static constexpr std::size_t k_line = 64;

  mpsc_ring<stored> m_ring;
  // Read on every send and take, written seldom: a line of their own.
  alignas(k_line) std::atomic<bool> m_recv_waiting{false};  // written under m_mutex
  std::atomic<bool> m_senders_waiting{false};               // written under m_mutex
  std::atomic<bool> m_closed{false};                        // written under m_mutex
  std::atomic<bool> m_wake_pending{false};                  // set by wake(), taken by the receiver
  alignas(k_line) mutable std::mutex m_mutex;
  std::size_t m_senders = 0;  // guarded by m_mutex
  wait_queue m_send_waiters;  // guarded by m_mutex; payload: the sender's stored item
  wait_queue m_recv_waiters;  // guarded by m_mutex; the receiver, when it waits
};

}  // namespace detail

template <class T>
class mpsc_channel {
 public:
  class sender;
  class receiver;
  class waker;

  static constexpr std::size_t k_max_capacity = std::size_t{1} << 32;

  // Capacity is the number of items the queue holds, from 1 to k_max_capacity. Storage for
  // that many items is allocated here, once.
  static std::pair<sender, receiver> create(std::size_t capacity) {
    if (capacity == 0 || capacity > k_max_capacity) {
      throw std::invalid_argument("mpsc_channel capacity must be positive and at most 2^32");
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
    // (the item is then not queued). The frame refers to the channel through this sender:
    // keep the sender until the send completes.
    boost::asio::awaitable<boost::system::result<void>> send(T value) {
      return m_state->send(std::move(value));
    }

    // Queues `value` when there is room now, without locking. Fails with errc::full or
    // errc::closed (the value is then dropped).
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

    // The next item, as recv() gives it, unless a wake-up is pending (see waker): then
    // {nullopt, woken = true}, taking no item and consuming the wake-up. A wake-up is reported
    // before the items queued with it; once the channel has ended, only the end is.
    // Throws operation_aborted when cancelled while waiting (taking nothing, consuming nothing).
    boost::asio::awaitable<recv_or_wake_result<T>> recv_or_wake() {
      return m_state->recv_or_wake();
    }

    // A handle that wakes this receiver's recv_or_wake() without sending; it keeps the channel's
    // state alive but counts as no sender.
    waker make_waker() const { return waker(m_state.shared()); }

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

  // Copyable; any thread. wake() never waits and does nothing once the channel has ended.
  class waker {
   public:
    waker() noexcept = default;

    void wake() const {
      if (m_state) {
        m_state->wake();
      }
    }

    bool valid() const noexcept { return m_state != nullptr; }

   private:
    friend class mpsc_channel;
    explicit waker(std::shared_ptr<detail::mpsc_state<T>> st) noexcept : m_state(std::move(st)) {}

    std::shared_ptr<detail::mpsc_state<T>> m_state;
  };
};

}  // namespace quillora::runtime
