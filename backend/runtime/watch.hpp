#pragma once

// watch<T>: one sender publishes a latest value; receivers read it and wait for changes.
//
//     auto [tx, rx] = watch<snapshot>::create(snapshot{});
//
// - send() replaces the value and wakes every waiting receiver; it never blocks.
// - A receiver remembers which version it saw last. changed() returns the value once a newer one
//   than that is there (marking it seen); intermediate values may be skipped. Once the sender is
//   gone, changed() returns a last unseen value if there is one, then errc::closed.
// - value() reads the latest value without marking it seen.
//
// Thread-safe. Values are copied out under the channel's lock (share big values through
// shared_ptr<const X>). Receivers are copyable (a copy has its own seen mark); one changed() at a
// time per receiver, which must stay in place while it is pending. Waiters resume on their own
// executors; a changed() cancelled while waiting throws operation_aborted and marks nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/runtime/detail/channel_handle.hpp"
#include "backend/runtime/detail/waiter.hpp"
#include "backend/runtime/errors.hpp"

namespace quillora::runtime {

namespace detail {

template <class T>
class watch_state {
 public:
  explicit watch_state(T initial) : m_value(std::move(initial)) {}

  void send(T value) {
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    m_value = std::move(value);
    ++m_version;
    wakes.add_all(m_waiters, k_wake_ready);
  }

  void close() {
    wake_list wakes;
    std::lock_guard lk(m_mutex);
    m_closed = true;
    wakes.add_all(m_waiters, k_wake_ready);
  }

  T value() const {
    std::lock_guard lk(m_mutex);
    return m_value;
  }

  std::uint64_t version() const {
    std::lock_guard lk(m_mutex);
    return m_version;
  }

  bool is_closed() const {
    std::lock_guard lk(m_mutex);
    return m_closed;
  }

  boost::asio::awaitable<boost::system::result<T>> changed(std::uint64_t& seen) {
    using result = boost::system::result<T>;
    return wait_until<result>(m_mutex, m_waiters,
                              [this, s = &seen](wake_list&) -> std::optional<result> {
                                if (m_version != *s) {
                                  *s = m_version;
                                  return result(boost::system::in_place_value, m_value);
                                }
                                if (m_closed) {
                                  return result(boost::system::in_place_error, errc::closed);
                                }
                                return std::nullopt;
                              });
  }

 private:
  mutable std::mutex m_mutex;
  T m_value;                    // guarded by m_mutex
  std::uint64_t m_version = 0;  // guarded by m_mutex
  bool m_closed = false;        // guarded by m_mutex
  wait_queue m_waiters;         // guarded by m_mutex
};

}  // namespace detail

template <class T>
class watch {
 public:
  class sender;
  class receiver;

  static std::pair<sender, receiver> create(T initial) {
    auto st = std::make_shared<detail::watch_state<T>>(std::move(initial));
    sender tx(st);
    receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }

  // Move-only; the channel closes when the sender is destroyed, reset or assigned over.
  class sender {
   public:
    sender() noexcept = default;

    void send(T value) { m_state->send(std::move(value)); }
    T value() const { return m_state->value(); }

    // A receiver that has seen the current value.
    receiver subscribe() const { return receiver(m_state.shared(), m_state->version()); }

    bool valid() const noexcept { return m_state.valid(); }

    void reset() { m_state.reset(); }

   private:
    friend class watch;
    explicit sender(std::shared_ptr<detail::watch_state<T>> st) : m_state(std::move(st)) {}

    detail::channel_handle<detail::watch_state<T>, detail::close_channel> m_state;
  };

  class receiver {
   public:
    receiver() noexcept = default;

    T value() const { return m_state->value(); }

    // Whether a value newer than the last one seen is there.
    bool has_changed() const { return m_state->version() != m_seen; }

    // Waits for a value newer than the last one seen, marks it seen and returns it; fails
    // with errc::closed once the sender is gone and no unseen value is left.
    boost::asio::awaitable<boost::system::result<T>> changed() { return m_state->changed(m_seen); }

    bool is_closed() const { return m_state->is_closed(); }
    bool valid() const noexcept { return m_state != nullptr; }

   private:
    friend class watch;
    receiver(std::shared_ptr<detail::watch_state<T>> st, std::uint64_t seen)
        : m_state(std::move(st)), m_seen(seen) {}

    std::shared_ptr<detail::watch_state<T>> m_state;
    std::uint64_t m_seen = 0;
  };
};

}  // namespace quillora::runtime
