#include "backend/audio/router.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "backend/runtime/notify.hpp"

namespace quillora::audio {

// A ring of `capacity` slots, allocated once: pushing and taking move chunks in and out of the
// slots without allocating.
struct AudioRouter::shared {
  explicit shared(std::size_t capacity) : slots(capacity) {}

  std::mutex mutex;
  std::vector<RoutedChunk> slots;  // guarded by mutex
  std::size_t head = 0;            // guarded by mutex; the oldest chunk
  std::size_t size = 0;            // guarded by mutex
  bool closed = false;             // guarded by mutex
  bool wake_pending = false;       // guarded by mutex
  runtime::notify notify;

  // The oldest chunk, moved out of its slot; nothing when the queue is empty. With mutex held.
  std::optional<RoutedChunk> take_front() {
    if (size == 0) {
      return std::nullopt;
    }
    RoutedChunk chunk = std::move(slots[head]);
    slots[head] = RoutedChunk{};
    head = (head + 1) % slots.size();
    --size;
    return chunk;
  }
};

AudioRouter::AudioRouter(std::size_t capacity) {
  if (capacity == 0) {
    std::fputs("audio router capacity must be positive\n", stderr);
    std::abort();
  }
  m_shared = std::make_shared<shared>(capacity);
}

void AudioRouter::push(InputKind source, std::uint32_t sample_rate,
                       std::vector<std::uint8_t> bytes) {
  auto& s = *m_shared;
  RoutedChunk dropped;  // released after the lock
  {
    std::lock_guard lock(s.mutex);
    const std::size_t capacity = s.slots.size();
    if (s.size == capacity) {
      dropped = std::move(s.slots[s.head]);
      s.head = (s.head + 1) % capacity;
      --s.size;
    }
    RoutedChunk& slot = s.slots[(s.head + s.size) % capacity];
    slot.bytes = std::move(bytes);
    slot.sample_rate = sample_rate;
    slot.source = source;
    ++s.size;
  }
  s.notify.notify_one();
}

std::optional<RoutedChunk> AudioRouter::try_recv() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->take_front();
}

boost::asio::awaitable<std::optional<RoutedChunk>> AudioRouter::recv() const {
  const std::shared_ptr<shared> keep = m_shared;
  auto& s = *keep;
  for (;;) {
    // Registered before looking at the queue, so a push in between is not lost.
    auto registration = s.notify.register_wait();
    {
      std::lock_guard lock(s.mutex);
      if (auto chunk = s.take_front()) {
        co_return chunk;
      }
      if (s.closed) {
        co_return std::nullopt;
      }
    }
    co_await registration.wait();
  }
}

boost::asio::awaitable<router_wake> AudioRouter::recv_or_wake() const {
  const std::shared_ptr<shared> keep = m_shared;
  auto& s = *keep;
  for (;;) {
    auto registration = s.notify.register_wait();
    {
      std::lock_guard lock(s.mutex);
      if (s.closed && s.size == 0) {
        co_return router_wake{};
      }
      if (std::exchange(s.wake_pending, false)) {
        co_return router_wake{std::nullopt, true};
      }
      if (auto chunk = s.take_front()) {
        co_return router_wake{std::move(chunk), false};
      }
    }
    co_await registration.wait();
  }
}

void AudioRouter::wake() {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->wake_pending = true;
  }
  m_shared->notify.notify_one();
}

void AudioRouter::close() {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
  }
  m_shared->notify.notify_waiters();
}

void AudioRouter::reset() {
  std::vector<std::vector<std::uint8_t>> released;
  {
    std::lock_guard lock(m_shared->mutex);
    auto& s = *m_shared;
    released.reserve(s.size);
    for (std::size_t i = 0; i < s.size; ++i) {
      released.push_back(std::move(s.slots[(s.head + i) % s.slots.size()].bytes));
    }
    s.head = 0;
    s.size = 0;
    s.closed = false;
    s.wake_pending = false;
  }
}

}  // namespace quillora::audio
