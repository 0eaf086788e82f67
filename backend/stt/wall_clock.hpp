#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "backend/runtime/clock.hpp"

namespace quillora::stt {

// A wall-clock time as the speech-to-text payloads stamp it: milliseconds since the UNIX epoch,
// whole seconds times 1000 plus the whole milliseconds of the fraction (truncated); 0 for a time
// before the epoch; the largest signed 64-bit value when the count does not fit. Any duration no
// coarser than a second is taken, so the rule can be checked on representations that overflow.
template <class Duration>
[[nodiscard]] constexpr std::int64_t unix_epoch_ms(
    std::chrono::time_point<std::chrono::system_clock, Duration> time) noexcept {
  static_assert(std::ratio_less_equal_v<typename Duration::period, std::ratio<1>>);
  static_assert(std::is_integral_v<typename Duration::rep>);
  using std::chrono::duration_cast;
  const Duration since = time.time_since_epoch();
  if (since < Duration::zero()) {
    return 0;
  }
  const auto seconds = duration_cast<std::chrono::duration<std::intmax_t>>(since);
  const auto fraction = duration_cast<std::chrono::milliseconds>(since - seconds).count();
  constexpr std::intmax_t k_max = std::numeric_limits<std::int64_t>::max();
  if (seconds.count() > k_max / 1000 ||
      (seconds.count() == k_max / 1000 && fraction > k_max % 1000)) {
    return k_max;
  }
  return static_cast<std::int64_t>(seconds.count() * 1000 + fraction);
}

// `unix_epoch_ms` of the clock's wall-clock time.
[[nodiscard]] inline std::int64_t wall_clock_ms(const runtime::clock& clock) {
  return unix_epoch_ms(clock.system_now());
}

}  // namespace quillora::stt
