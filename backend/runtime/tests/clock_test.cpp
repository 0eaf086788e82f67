/*
 * Tests virtual time with `manual_clock` and real time with the clock from `default_clock()`. In
 * the virtual tests, sleeping tasks park until the test advances the clock and then runs the
 * io_context, which resumes them; both steps are needed before checking an effect. The real-clock
 * tests instead let `ctx.run()` wait on actual timers, and use its return as proof that none is
 * left.
 */
#include "backend/runtime/manual_clock.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "backend/runtime/notify.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using namespace std::chrono_literals;
using testing_support::join_now;
using testing_support::run_until_idle;
namespace asio = boost::asio;

struct ManualClockFixture : ::testing::Test {
  asio::io_context ctx;
  manual_clock clk;
  std::vector<int> fired;

  join_handle<void> sleeper(int id, clock::duration d) {
    auto h = spawn(ctx, [this, id, d]() -> asio::awaitable<void> {
      co_await clk.sleep_for(d);
      fired.push_back(id);
    });
    // Parks the task before returning, so its deadline counts from the current virtual time and
    // sleepers with equal deadlines queue in call order.
    run_until_idle(ctx);
    return h;
  }
};

TEST_F(ManualClockFixture, AdvanceFiresDueSleepersInDeadlineOrder) {
  std::vector<join_handle<void>> hs;
  hs.push_back(sleeper(1, 30s));
  hs.push_back(sleeper(2, 10s));
  hs.push_back(sleeper(3, 20s));
  hs.push_back(sleeper(4, 10s));  // same deadline as 2: after it
  hs.push_back(sleeper(5, 50s));
  clk.advance(9s);
  run_until_idle(ctx);
  EXPECT_TRUE(fired.empty());
  // 9 s + 21 s lands exactly on the deadline of sleeper 1, so a deadline equal to the current time
  // counts as due.
  clk.advance(21s);  // now at 30 s
  run_until_idle(ctx);
  EXPECT_EQ(fired, (std::vector<int>{2, 4, 3, 1}));
  EXPECT_EQ(clk.sleeper_count(), 1u);
  // Sleeper 5 is due at 50 s and the clock stands at 30 s, which leaves 20 s.
  EXPECT_EQ(clk.next_deadline(), clk.steady_now() + 20s);
  EXPECT_TRUE(clk.advance_to_next());
  run_until_idle(ctx);
  EXPECT_EQ(fired.back(), 5);
  // With no sleeper left there is nothing to advance to, and the false result is what ends loops
  // built on this call.
  EXPECT_FALSE(clk.advance_to_next());
}

TEST_F(ManualClockFixture, BothTimesMoveTogetherAndOnlyWhenAdvanced) {
  const auto steady = clk.steady_now();
  const auto system = clk.system_now();
  EXPECT_EQ(clk.steady_now(), steady);
  clk.advance(90s);
  EXPECT_EQ(clk.steady_now() - steady, 90s);
  EXPECT_EQ(clk.system_now() - system, 90s);
}

TEST_F(ManualClockFixture, PassedDeadlineCompletesWithoutAdvancing) {
  auto h = spawn(ctx, [this]() -> asio::awaitable<void> {
    // Covers a deadline already past, then one equal to now. The test never advances the clock, so
    // parking on either would leave `fired` empty.
    co_await clk.sleep_until(clk.steady_now() - 1s);
    co_await clk.sleep_for(0s);
    fired.push_back(1);
  });
  run_until_idle(ctx);
  EXPECT_EQ(fired, std::vector<int>{1});
}

TEST_F(ManualClockFixture, CancelledSleeperLeavesAndOthersStay) {
  auto a = sleeper(1, 10s);
  auto b = sleeper(2, 10s);
  a.abort();
  // The abort is only posted to the task's strand; the sleeper leaves the clock once the
  // io_context runs it.
  run_until_idle(ctx);
  EXPECT_EQ(clk.sleeper_count(), 1u);
  // The sleep's operation_aborted escapes the body, and the task records it as cancelled because
  // an abort had been requested.
  EXPECT_TRUE(join_now(ctx, a).cancelled());
  clk.advance(10s);
  run_until_idle(ctx);
  EXPECT_EQ(fired, std::vector<int>{2});
}

TEST(ManualClock, DestroyingTheClockEndsPendingSleepsWithOperationAborted) {
  asio::io_context ctx;
  auto clk = std::make_unique<manual_clock>();
  bool aborted = false;
  // Captures a plain pointer because the test destroys the clock while this task sleeps; the body
  // must not use `c` once the await has ended.
  auto h = spawn(ctx, [&, c = clk.get()]() -> asio::awaitable<void> {
    try {
      co_await c->sleep_for(1h);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  });
  run_until_idle(ctx);
  clk.reset();
  // The sleeper resumes here, after the clock is gone, and sees the exception.
  run_until_idle(ctx);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(h.is_finished());
}

TEST(RealClock, SleepsOnTheSteadyClock) {
  asio::io_context ctx;
  auto& clk = default_clock();
  const auto start = clk.steady_now();
  auto h = spawn(ctx, [&]() -> asio::awaitable<void> { co_await clk.sleep_for(5ms); });
  ctx.run();
  EXPECT_GE(clk.steady_now() - start, 5ms);
  EXPECT_TRUE(join_now(ctx, h).returned());
}

// A sleep that loses a race (or whose task is aborted) ends at once and takes its timer with it:
// the io_context then runs out of work instead of holding an hour-long timer, and the race's
// other side wins without waiting for the clock.
TEST(RealClock, ACancelledSleepEndsAtOnceAndLeavesNoTimerBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto& clk = default_clock();
  auto aborted = spawn(ctx, [&]() -> asio::awaitable<void> { co_await clk.sleep_for(1h); });
  notify wake;
  std::optional<std::size_t> winner;
  auto raced = spawn(ctx, [&]() -> asio::awaitable<void> {
    auto turn = wake.register_wait();
    auto first = co_await (clk.sleep_for(1h) || turn.wait());
    winner = first.index();
  });
  // poll() runs what is ready without waiting for the timers. The pending sleeps still count as
  // work, so the context is not left stopped and run() below needs no restart().
  ctx.poll();  // both sleepers parked
  aborted.abort();
  wake.notify_waiters();
  ctx.run();  // returns only once no timer is left
  EXPECT_TRUE(join_now(ctx, aborted).cancelled());
  EXPECT_TRUE(join_now(ctx, raced).returned());
  // The index follows the operand order of `||`: 0 would be the sleep, 1 is the notification.
  EXPECT_EQ(winner, 1u);
}

}  // namespace
}  // namespace quillora::runtime
