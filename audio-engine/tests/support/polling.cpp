/*
 * Waits for a condition by calling it and sleeping between tries.
 */
#include "audio-engine/tests/support/polling.hpp"

#include <thread>

namespace quillora::audio_engine::test_support {

bool poll_until(std::chrono::milliseconds limit, const std::function<bool()>& done,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a zero limit calls done once.
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace quillora::audio_engine::test_support
