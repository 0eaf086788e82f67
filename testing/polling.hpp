#pragma once

// Header-only, so that suites which link nothing else from testing/ can use it.

#include <chrono>
#include <functional>
#include <thread>

namespace quillora::testing {

// Calls `done` every `step` until it returns true or `limit` has passed, on the calling thread;
// true when `done` held. `done` is called once more after the deadline has passed, so a condition
// that became true during the last sleep still counts. For waiting on real threads, servers and
// child processes, whose timing no manual clock controls.
inline bool poll_until(std::chrono::milliseconds limit, const std::function<bool()>& done,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace quillora::testing
