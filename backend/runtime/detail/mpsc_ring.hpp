#pragma once

// mpsc_ring<T>: the storage of mpsc_channel. A bounded ring from any number of producers to one
// consumer that takes no lock (D. Vyukov's bounded queue, with a single consumer): every slot
// carries a number that tells whose turn it is. Slot i serves the items whose sequence is i
// modulo the capacity; for the item with sequence n the number is 2n while the slot is free for
// it, 2n + 1 once the item is in, and 2(n + capacity) once the consumer took it (free for the
// item of the next round). Doubling keeps "in" and "free for the next round" apart for a
// capacity of 1.
//
// - try_push: any thread. Claims the next sequence with one compare-and-swap on the tail, moves
//   the item in and publishes it. A producer stopped between the claim and the publication holds
//   up only the consumer, which sees the ring as empty up to that slot until then. T's move
//   constructor must not throw: nothing may fail once a slot is claimed.
// - front, pop_front, front_ready: the consumer only. size: an estimate from anywhere.
//
// Ordering for the owner's wait protocol: the store that publishes an item and the store that
// frees a slot are seq_cst, and so are the loads of the slots' numbers, so that a flag the other
// side sets (seq_cst) before looking at a slot, and reads after storing to one, is never missed
// by both sides.

#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillora::runtime::detail {

template <class T>
class mpsc_ring {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  // `capacity` from 1 to 2^32; storage for that many items is allocated here, once.
  explicit mpsc_ring(std::size_t capacity)
      : m_capacity(capacity),
        m_power_of_two(std::has_single_bit(capacity)),
        m_slots(std::make_unique<slot[]>(capacity)) {
    for (std::size_t i = 0; i < capacity; ++i) {
      m_slots[i].seq.store(2 * i, std::memory_order_relaxed);
    }
  }

  mpsc_ring(const mpsc_ring&) = delete;
  mpsc_ring& operator=(const mpsc_ring&) = delete;

  std::size_t capacity() const noexcept { return m_capacity; }

  // Moves `item` in when a slot is free and returns true; returns false, leaving `item` as it
  // was, when the ring is full.
  bool try_push(T& item) noexcept {
    std::size_t pos = m_tail.load(std::memory_order_relaxed);
    for (;;) {
      slot& s = m_slots[index(pos)];
      const std::size_t seq = s.seq.load(std::memory_order_seq_cst);
      const auto lead = static_cast<std::ptrdiff_t>(seq - 2 * pos);
      if (lead == 0) {
        if (m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          s.value.emplace(std::move(item));
          s.seq.store(2 * pos + 1, std::memory_order_seq_cst);
          return true;
        }
      } else if (lead < 0) {
        return false;  // the consumer has not yet taken the item of the previous round
      } else {
        pos = m_tail.load(std::memory_order_relaxed);  // another producer claimed `pos`
      }
    }
  }

  // Consumer only. Whether the item at the head has been published.
  bool front_ready() const noexcept {
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    return m_slots[index(head)].seq.load(std::memory_order_seq_cst) == 2 * head + 1;
  }

  // Consumer only. The item at the head, if it has been published; it stays there until
  // pop_front().
  T* front() noexcept {
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    slot& s = m_slots[index(head)];
    if (s.seq.load(std::memory_order_acquire) != 2 * head + 1) {
      return nullptr;
    }
    return &*s.value;
  }

  // Consumer only, after front() gave an item: destroys it and frees its slot for the producer
  // of the next round.
  void pop_front() noexcept {
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    slot& s = m_slots[index(head)];
    s.value.reset();
    m_head.store(head + 1, std::memory_order_relaxed);
    s.seq.store(2 * (head + m_capacity), std::memory_order_seq_cst);
  }

  // Items claimed and not yet taken (including those still being moved in).
  std::size_t size() const noexcept {
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    return tail > head ? tail - head : 0;
  }

 private:
  static constexpr std::size_t k_line = 64;

  // A line each, so that a producer filling one slot and the consumer emptying the one before
  // do not take the line from each other.
  struct alignas(k_line) slot {
    std::atomic<std::size_t> seq{0};
    std::optional<T> value;
  };

  std::size_t index(std::size_t pos) const noexcept {
    return m_power_of_two ? pos & (m_capacity - 1) : pos % m_capacity;
  }

  const std::size_t m_capacity;
  const bool m_power_of_two;
  const std::unique_ptr<slot[]> m_slots;
  // Producers and consumer on separate lines.
  alignas(k_line) std::atomic<std::size_t> m_tail{0};  // the next sequence to claim
  alignas(k_line) std::atomic<std::size_t> m_head{0};  // the next sequence to take; consumer's
};

}  // namespace quillora::runtime::detail
