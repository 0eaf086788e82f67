#include "backend/runtime/async_mutex.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using namespace std::chrono_literals;
using testing_support::join_now;
using testing_support::run_until_idle;
namespace asio = boost::asio;

struct AsyncMutexFixture : ::testing::Test {
  asio::io_context ctx;
  manual_clock clk;
  async_mutex m;

  // A task that takes the lock, notes `id`, holds the lock for one virtual second, and ends.
  join_handle<void> locker(int id, std::vector<int>& order, bool* got_lock = nullptr) {
    auto h = spawn(ctx, [this, id, &order, got_lock]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      if (got_lock) {
        *got_lock = true;
      }
      order.push_back(id);
      co_await clk.sleep_for(1s);
    });
    run_until_idle(ctx);  // queued before whoever is spawned next
    return h;
  }

  // Runs until every task has ended, moving virtual time as far as they sleep.
  void run_out() {
    run_until_idle(ctx);
    while (clk.advance_to_next()) {
      run_until_idle(ctx);
    }
  }
};

TEST_F(AsyncMutexFixture, WaitersGetTheLockInArrivalOrder) {
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::vector<join_handle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(locker(i, order));
  }
  EXPECT_TRUE(order.empty());
  held.reset();
  run_out();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST_F(AsyncMutexFixture, UnlockHandsOverSoANewcomerCannotBargeIn) {
  auto held = m.try_lock();
  std::vector<int> order;
  auto waiter = locker(1, order);
  held.reset();
  EXPECT_TRUE(m.is_locked());  // already owned by the waiter, before it even resumed
  EXPECT_FALSE(m.try_lock().has_value());
  run_out();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(AsyncMutexFixture, CancelledWaiterLeavesTheQueueAndDoesNotBlockTheNext) {
  auto held = m.try_lock();
  std::vector<int> order;
  bool b_got = false;
  auto b = locker(2, order, &b_got);
  auto c = locker(3, order);
  b.abort();
  run_until_idle(ctx);
  EXPECT_TRUE(b.is_finished());
  held.reset();
  run_out();
  EXPECT_TRUE(join_now(ctx, b).cancelled());
  EXPECT_FALSE(b_got);
  EXPECT_EQ(order, std::vector<int>{3});
  EXPECT_TRUE(join_now(ctx, c).returned());
  EXPECT_FALSE(m.is_locked());
}

// The lock reaches a waiter in the same step in which that waiter is cancelled. Whichever of
// the two lands first, the next waiter must end up with the lock.
TEST_F(AsyncMutexFixture, LockGrantedWhileBeingCancelledIsPassedOn) {
  for (const bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "abort, then unlock" : "unlock, then abort");
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::vector<int> order;
    bool b_got = false;
    auto b = locker(2, order, &b_got);
    auto c = locker(3, order);
    if (abort_first) {
      b.abort();
      held.reset();
    } else {
      held.reset();
      b.abort();
    }
    run_out();
    EXPECT_TRUE(join_now(ctx, b).cancelled());
    // With the abort first, lock() itself gives up the lock it was handed; otherwise the
    // task held it and its guard released it as the task unwound.
    EXPECT_EQ(b_got, !abort_first);
    EXPECT_EQ(order.back(), 3);
    EXPECT_TRUE(join_now(ctx, c).returned());
    EXPECT_FALSE(m.is_locked());
  }
}

TEST_F(AsyncMutexFixture, GuardIsMoveOnlyAndUnlocksOnce) {
  auto g1 = m.try_lock();
  ASSERT_TRUE(g1);
  async_mutex::guard g2 = std::move(*g1);
  EXPECT_FALSE(g1->owns_lock());
  EXPECT_TRUE(g2.owns_lock());
  EXPECT_TRUE(m.is_locked());
  g1.reset();  // a moved-from guard releases nothing
  EXPECT_TRUE(m.is_locked());
  g2.unlock();
  EXPECT_FALSE(m.is_locked());
  auto g3 = m.try_lock();
  ASSERT_TRUE(g3);
  g2 = std::move(*g3);  // assigning over an empty guard, then releasing once
  g3.reset();
  EXPECT_TRUE(m.is_locked());
  g2 = async_mutex::guard();
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace quillora::runtime
