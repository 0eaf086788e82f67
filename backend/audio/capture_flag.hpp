#pragma once

#include <atomic>
#include <cstdint>

namespace quillora::audio {

// The running flag of one input, tagged with the generation of the capture it describes. Every
// start begins a new generation; a capture's own events and its stop change the flag only while
// that capture is still the current generation. A capture that is still inside its back end's stop
// when the next start comes in therefore cannot clear the new capture's flag.
//
// Lock-free; every operation is callable from any thread (capture threads included).
class capture_flag {
 public:
  // Begins the next generation with the flag set and returns it (the first is 1).
  std::uint64_t begin() noexcept {
    std::uint64_t state = m_state.load();
    for (;;) {
      const std::uint64_t next = (state >> 1) + 1;
      if (m_state.compare_exchange_weak(state, (next << 1) | 1)) {
        return next;
      }
    }
  }

  // Clears the flag if `generation` is still the current one; true when this call cleared it.
  bool clear(std::uint64_t generation) noexcept {
    std::uint64_t state = m_state.load();
    while ((state >> 1) == generation && (state & 1) != 0) {
      if (m_state.compare_exchange_weak(state, state & ~std::uint64_t{1})) {
        return true;
      }
    }
    return false;
  }

  bool running() const noexcept { return (m_state.load() & 1) != 0; }
  // False once a later start has begun another generation.
  bool current(std::uint64_t generation) const noexcept {
    return (m_state.load() >> 1) == generation;
  }

 private:
  std::atomic<std::uint64_t> m_state{0};  // generation << 1 | running
};

}  // namespace quillora::audio
