#include "backend/stt/feed_hold_timer.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "backend/runtime/manual_clock.hpp"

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

}  // namespace
}  // namespace quillora::stt::testing_support
