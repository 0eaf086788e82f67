#pragma once

#include <chrono>
#include <functional>

namespace quillora::audio_engine::test_support {

// Calls `done` every `step` until it returns true or `limit` has passed, on the calling thread;
// true when `done` held. `done` is called once more after the deadline has passed, so a condition
// that became true during the last sleep still counts. For waiting on real capture threads and
// child processes, whose timing no manual clock controls.
bool poll_until(std::chrono::milliseconds limit, const std::function<bool()>& done,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace quillora::audio_engine::test_support
