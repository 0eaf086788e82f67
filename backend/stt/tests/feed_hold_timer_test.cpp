#include "backend/stt/feed_hold_timer.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "backend/runtime/manual_clock.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::stt::testing_support {
namespace {

using namespace std::chrono_literals;

// The timer on an io_context that the test thread runs until idle after every step, on the manual
// clock: whether the owner has been woken is seen at each step of virtual time.
class HoldTimerTest : public ::testing::Test {
 protected:
  enum class op { arm, disarm, advance, destroy };
  struct step {
    op what;
    std::int64_t ms = 0;       // arm: the deadline, from the start; advance: how far
    int wakes = 0;             // wake calls so far, once the step has run
    std::size_t sleepers = 0;  // sleepers on the clock then
  };

  void run(const std::vector<step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const step& s = steps[i];
      switch (s.what) {
        case op::arm:
          m_timer->arm(m_start + std::chrono::milliseconds(s.ms));
          break;
        case op::disarm:
          m_timer->arm(std::nullopt);
          break;
        case op::advance:
          m_clock->advance(std::chrono::milliseconds(s.ms));
          break;
        case op::destroy:
          m_timer.reset();
          break;
      }
      settle();
      EXPECT_EQ(m_wakes, s.wakes);
      EXPECT_EQ(m_clock->sleeper_count(), s.sleepers);
    }
  }

  void settle() {
    for (;;) {
      m_io.restart();
      if (m_io.poll() == 0)
        return;
    }
  }

  boost::asio::io_context m_io;
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  runtime::clock::steady_time m_start = m_clock->steady_now();
  int m_wakes = 0;
  std::optional<feed_hold_timer> m_timer{std::in_place, m_io.get_executor(), m_clock, [this] {
                                           ++m_wakes;
                                         }};
};

TEST_F(HoldTimerTest, WakesOnceTheDeadlineHasPassed) {
  run({{op::arm, 100, 0, 1}, {op::advance, 99, 0, 1}, {op::advance, 1, 1, 0}});
}

// While audio flows each hold moves the deadline later; the sleeper started for the first one
// sleeps on when it wakes, and only the deadline given last wakes the owner.
TEST_F(HoldTimerTest, ALaterDeadlineWakesAtItsOwnTimeWithoutAnotherSleeper) {
  run({{op::arm, 100, 0, 1},
       {op::arm, 150, 0, 1},
       {op::arm, 160, 0, 1},
       {op::advance, 100, 0, 1},
       {op::advance, 59, 0, 1},
       {op::advance, 1, 1, 0}});
}

TEST_F(HoldTimerTest, AnEarlierDeadlineReplacesTheSleeper) {
  run({{op::arm, 100, 0, 1},
       {op::arm, 40, 0, 1},
       {op::advance, 40, 1, 0},
       {op::advance, 60, 1, 0}});
}

// The hold released before its deadline: nobody is woken, and the sleeper ends at that deadline.
TEST_F(HoldTimerTest, NothingHeldAtTheDeadlineWakesNobody) {
  run({{op::arm, 100, 0, 1},
       {op::disarm, 0, 0, 1},
       {op::advance, 100, 0, 0},
       {op::arm, 150, 0, 1},
       {op::advance, 50, 1, 0}});
}

TEST_F(HoldTimerTest, EachDeadlineWakesOnceAndAPassedOneAtOnce) {
  run({{op::arm, 10, 0, 1},
       {op::advance, 10, 1, 0},
       {op::advance, 10, 1, 0},
       {op::arm, 30, 1, 1},
       {op::advance, 10, 2, 0},
       {op::arm, 5, 3, 0}});
}

// The owner's end stops the sleeper; nothing reaches the owner afterwards.
TEST_F(HoldTimerTest, DestroyingTheTimerStopsTheSleeper) {
  run({{op::arm, 100, 0, 1}, {op::destroy, 0, 0, 0}, {op::advance, 200, 0, 0}});
}

// On worker threads: a hold that begins as the sleeper of the last one wakes to find nothing held
// must still get a sleeper, however the two interleave (the sleeper may be ending just then, or
// sleep on for the new deadline). Each round releases the hold, lets virtual time pass the
// sleeper's deadline and begins the next hold a little later than in the round before.
TEST(HoldTimerRaceTest, AHoldBeginningAsTheLastSleeperEndsStillGetsOne) {
  quillora::testing::io_thread_pool pool(4);
  auto clock = std::make_shared<runtime::manual_clock>();
  std::atomic<int> wakes{0};
  {
    feed_hold_timer timer(pool.executor(), clock, [&wakes] { ++wakes; });
    for (int round = 0; round < 500; ++round) {
      const auto begin =
          std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100 * 5);
      while (std::chrono::steady_clock::now() < begin) {}
      timer.arm(clock->steady_now() + 10ms);
      ASSERT_TRUE(quillora::testing::poll_until(
          5s, [&] { return clock->sleeper_count() == 1; }, 1ms))
          << "round " << round << ": a hold without a sleeper";
      timer.arm(std::nullopt);
      clock->advance(10ms);
    }
  }
  // Stopped with the timer; nothing was ever due while held.
  ASSERT_TRUE(quillora::testing::poll_until(
      5s, [&] { return clock->sleeper_count() == 0; }, 1ms));
  EXPECT_EQ(wakes.load(), 0);
}

}  // namespace
}  // namespace quillora::stt::testing_support
