/*
 * Pins down the conversion of system time to whole Unix milliseconds, first on bare time points of
 * several resolutions, then through a manual clock, so no expectation depends on the real time.
 */
#include "backend/stt/wall_clock.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"

namespace quillora::stt {
namespace {

using namespace std::chrono;
using sys_ns = time_point<system_clock, nanoseconds>;
using sys_s = time_point<system_clock, seconds>;

constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();

TEST(UnixEpochMs, TruncatesClampsBeforeTheEpochAndSaturates) {
  EXPECT_EQ(unix_epoch_ms(sys_ns{}), 0);
  EXPECT_EQ(unix_epoch_ms(sys_ns{nanoseconds{999'999}}), 0);
  // One nanosecond short of 2 ms: rounding to nearest would give 2, truncation gives 1.
  EXPECT_EQ(unix_epoch_ms(sys_ns{nanoseconds{1'999'999}}), 1);
  EXPECT_EQ(unix_epoch_ms(sys_ns{seconds{1'704'067'200} + nanoseconds{123'987'654}}),
            1'704'067'200'123);
  // Before the epoch, also by less than a millisecond.
  EXPECT_EQ(unix_epoch_ms(sys_ns{nanoseconds{-1}}), 0);
  EXPECT_EQ(unix_epoch_ms(sys_ns{-hours{24}}), 0);
  EXPECT_EQ(unix_epoch_ms(sys_ns::min()), 0);
  // Nanosecond time points always fit; second ones can overflow the millisecond count.
  EXPECT_EQ(unix_epoch_ms(sys_ns::max()), sys_ns::max().time_since_epoch().count() / 1'000'000);
  // k_max / 1000 is 9'223'372'036'854'775 s, whose product with 1000 ends in 775'000, still below
  // k_max (775'807); one second more would end in 776'000, so the next case must saturate.
  EXPECT_EQ(unix_epoch_ms(sys_s{seconds{k_max / 1000}}), k_max / 1000 * 1000);
  EXPECT_EQ(unix_epoch_ms(sys_s{seconds{k_max / 1000 + 1}}), k_max);
  EXPECT_EQ(unix_epoch_ms(sys_s::max()), k_max);
  // The greatest count still fits exactly.
  using sys_ms = time_point<system_clock, milliseconds>;
  EXPECT_EQ(unix_epoch_ms(sys_ms{milliseconds{k_max}}), k_max);
}

TEST(WallClockMs, ReadsTheClocksSystemTime) {
  // The steady time is positive and the system time negative, so a result of 0 shows that the
  // steady reading was not used.
  runtime::manual_clock before_epoch{runtime::clock::steady_time{hours{1}},
                                     system_clock::time_point{-seconds{5}}};
  EXPECT_EQ(wall_clock_ms(before_epoch), 0);
  runtime::manual_clock clock;
  // 2'500 us is 2.5 ms past the clock's default start, and the half millisecond is dropped.
  clock.advance(microseconds{2'500});
  EXPECT_EQ(wall_clock_ms(clock), 1'704'067'200'002);
}

}  // namespace
}  // namespace quillora::stt
