#pragma once

// broadcast<T>: every receiver sees every item sent after it subscribed, through a ring that
// keeps the last `capacity` items.
//
//     auto [tx, rx] = broadcast<event>::create(128);
//     auto rx2 = tx.subscribe();
//
// - send() never blocks and succeeds with any number of receivers, zero included; the item
//   overwrites the oldest one when the ring is full.
// - Each receiver has its own cursor. A receiver that fell more than `capacity` items behind gets
//   broadcast_error::lagged(n), n being the items it lost, and continues at the oldest item
//   still kept.
// - Senders are counted (copying a sender adds one). Once every sender is gone, a receiver reads
//   what is left for it and then gets broadcast_error::closed().
//
// Thread-safe. recv() copies the item out under the channel's lock (T must be copyable; share
// big payloads through shared_ptr<const X>). One recv() at a time per receiver. Waiters resume
// on their own executors. Cancellation-safe: a recv() cancelled while waiting throws
// operation_aborted and leaves the receiver's cursor where it was.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "backend/runtime/detail/channel_handle.hpp"
#include "backend/runtime/detail/waiter.hpp"

namespace quillora::runtime {

class broadcast_error {
 public:
  enum class kind { lagged, closed };

  // closed(); needed by boost::system::result.
  broadcast_error() noexcept = default;

  static broadcast_error lagged(std::uint64_t skipped) noexcept { return {kind::lagged, skipped}; }
  static broadcast_error closed() noexcept { return {kind::closed, 0}; }

  kind which() const noexcept { return m_kind; }
  bool is_lagged() const noexcept { return m_kind == kind::lagged; }
  bool is_closed() const noexcept { return m_kind == kind::closed; }
  // Items lost by a lagging receiver; 0 for closed.
  std::uint64_t skipped() const noexcept { return m_skipped; }

  friend bool operator==(const broadcast_error&, const broadcast_error&) = default;

 private:
  broadcast_error(kind k, std::uint64_t n) noexcept : m_kind(k), m_skipped(n) {}

  kind m_kind = kind::closed;
  std::uint64_t m_skipped = 0;
};

// Lets result<T, broadcast_error>::value() throw: system_error(errc::closed) for closed, and
// std::runtime_error naming the count for lagged.
[[noreturn]] void throw_exception_from_error(const broadcast_error& e,
                                             const boost::source_location& loc);

namespace detail {

template <class T>
class broadcast_state {
 public:
  explicit broadcast_state(std::size_t capacity) : m_ring(capacity) {}

  void send(T value) {
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    m_ring[m_next % m_ring.size()] = std::move(value);
    ++m_next;
    wakes.add_all(m_waiters, k_wake_ready);
  }

  std::uint64_t next_seq() const {
    std::lock_guard lk(m_mutex);
    return m_next;
  }

  // Under m_mutex: what a receiver at `cursor` gets now, if anything.
  std::optional<boost::system::result<T, broadcast_error>> poll_locked(std::uint64_t& cursor) {
    const std::uint64_t oldest = m_next > m_ring.size() ? m_next - m_ring.size() : 0;
    if (cursor < oldest) {
      const std::uint64_t skipped = oldest - cursor;
      cursor = oldest;
      return broadcast_error::lagged(skipped);
    }
    if (cursor < m_next) {
      return boost::system::result<T, broadcast_error>(boost::system::in_place_value,
                                                       *m_ring[cursor++ % m_ring.size()]);
    }
    if (m_senders == 0) {
      return broadcast_error::closed();
    }
    return std::nullopt;
  }

  boost::asio::awaitable<boost::system::result<T, broadcast_error>> recv(std::uint64_t& cursor) {
    return wait_until<boost::system::result<T, broadcast_error>>(
        m_mutex, m_waiters, [this, c = &cursor](wake_list&) { return poll_locked(*c); });
  }

  void add_sender() {
    std::lock_guard lk(m_mutex);
    ++m_senders;
  }

  void drop_sender() {
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    if (--m_senders == 0) {
      wakes.add_all(m_waiters, k_wake_ready);
    }
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::optional<T>> m_ring;  // guarded by m_mutex; item s sits at s % size
  std::uint64_t m_next = 0;              // guarded by m_mutex; sequence of the next item
  std::size_t m_senders = 0;             // guarded by m_mutex
  wait_queue m_waiters;                  // guarded by m_mutex
};

}  // namespace detail

template <class T>
class broadcast {
 public:
  class sender;
  class receiver;

  // Capacity is the number of items the ring keeps; it must be at least 1.
  static std::pair<sender, receiver> create(std::size_t capacity) {
    if (capacity == 0) {
      throw std::invalid_argument("broadcast capacity must be positive");
    }
    auto st = std::make_shared<detail::broadcast_state<T>>(capacity);
    sender tx(st);
    receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }

  // Copying a sender adds one to the count; destroying, resetting or assigning over one drops
  // one.
  class sender {
   public:
    sender() noexcept = default;

    // Never blocks; wakes every waiting receiver.
    void send(T value) { m_state->send(std::move(value)); }

    // A new receiver that sees the items sent from now on.
    receiver subscribe() const { return receiver(m_state.shared(), m_state->next_seq()); }

    bool valid() const noexcept { return m_state.valid(); }

    void reset() { m_state.reset(); }

   private:
    friend class broadcast;
    explicit sender(std::shared_ptr<detail::broadcast_state<T>> st) : m_state(std::move(st)) {}

    detail::counted_sender<detail::broadcast_state<T>> m_state;
  };

  class receiver {
   public:
    receiver() noexcept = default;
    receiver(receiver&&) noexcept = default;
    receiver& operator=(receiver&&) noexcept = default;
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // The next item for this receiver, lagged(n) when it fell behind, or closed() after the
    // last sender went and everything kept for it was read. Waits while none of these holds.
    // The receiver must stay in place while recv() is pending.
    boost::asio::awaitable<boost::system::result<T, broadcast_error>> recv() {
      return m_state->recv(m_cursor);
    }

    bool valid() const noexcept { return m_state != nullptr; }

   private:
    friend class broadcast;
    receiver(std::shared_ptr<detail::broadcast_state<T>> st, std::uint64_t cursor)
        : m_state(std::move(st)), m_cursor(cursor) {}

    std::shared_ptr<detail::broadcast_state<T>> m_state;
    std::uint64_t m_cursor = 0;  // sequence of the next item this receiver wants
  };
};

}  // namespace quillora::runtime
