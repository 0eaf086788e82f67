#include "backend/runtime/notify.hpp"

#include <chrono>
#include <functional>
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

struct NotifyFixture : ::testing::Test {
  asio::io_context ctx;
  manual_clock clk;
  notify n;

  // A task that waits once on `n` and then counts itself in `woken`.
  join_handle<void> waiter(int& woken) {
    auto h = spawn(ctx, [this, &woken]() -> asio::awaitable<void> {
      co_await n.notified();
      ++woken;
    });
    run_until_idle(ctx);
    return h;
  }
};

TEST_F(NotifyFixture, NotifyOneWithoutWaiterStoresASinglePermit) {
  n.notify_one();
  n.notify_one();  // permits do not add up
  int woken = 0;
  auto a = waiter(woken);
  EXPECT_EQ(woken, 1);  // the permit, consumed at once
  auto b = waiter(woken);
  EXPECT_EQ(woken, 1);  // no second permit
  n.notify_one();
  run_until_idle(ctx);
  EXPECT_EQ(woken, 2);
}

TEST_F(NotifyFixture, NotifyWaitersWakesEveryoneWaitingAndStoresNoPermit) {
  int woken = 0;
  auto a = waiter(woken);
  auto b = waiter(woken);
  auto c = waiter(woken);
  n.notify_waiters();
  run_until_idle(ctx);
  EXPECT_EQ(woken, 3);
  n.notify_waiters();  // nobody waits: nothing is kept
  auto late = waiter(woken);
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(late.is_finished());
  n.notify_one();
  run_until_idle(ctx);
  EXPECT_EQ(woken, 4);
}

TEST_F(NotifyFixture, NotifyOneWakesOneWaiterInArrivalOrder) {
  int first = 0, second = 0;
  auto a = waiter(first);
  auto b = waiter(second);
  n.notify_one();
  run_until_idle(ctx);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  n.notify_one();
  run_until_idle(ctx);
  EXPECT_EQ(second, 1);
}

// The consumer registers, then (here: for one virtual second) looks at its state, then waits.
// A wake-up sent while it was looking must still end the wait.
TEST_F(NotifyFixture, WakeUpBetweenRegisterAndWaitIsNotLost) {
  const std::vector<std::pair<const char*, std::function<void(notify&)>>> senders{
      {"notify_one",
       [](notify& x) {
         x.notify_one();
       }},
      {"notify_waiters",
       [](notify& x) {
         x.notify_waiters();
       }},
  };
  for (const auto& [name, send] : senders) {
    SCOPED_TRACE(name);
    bool done = false;
    auto h = spawn(ctx, [&]() -> asio::awaitable<void> {
      auto reg = n.register_wait();
      co_await clk.sleep_for(1s);  // "checking the state"
      co_await reg.wait();
      done = true;
    });
    run_until_idle(ctx);
    send(n);
    clk.advance(1s);
    run_until_idle(ctx);
    EXPECT_TRUE(done);
  }
  // Without the early registration, notify_waiters() during the check is lost.
  bool done = false;
  auto h = spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await clk.sleep_for(1s);
    co_await n.notified();
    done = true;
  });
  run_until_idle(ctx);
  n.notify_waiters();
  clk.advance(1s);
  run_until_idle(ctx);
  EXPECT_FALSE(done);
  n.notify_one();
  run_until_idle(ctx);
}

TEST_F(NotifyFixture, NotifyOneReachingACancelledWaiterGoesToTheNext) {
  for (const bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "abort, then notify" : "notify, then abort");
    int first = 0, second = 0;
    auto a = waiter(first);
    auto b = waiter(second);
    if (abort_first) {
      a.abort();
      n.notify_one();
    } else {
      n.notify_one();
      a.abort();
    }
    run_until_idle(ctx);
    EXPECT_EQ(first + second, 1);  // exactly one wake-up, not lost with the cancelled waiter
    if (abort_first) {
      EXPECT_TRUE(join_now(ctx, a).cancelled());
      EXPECT_EQ(second, 1);
    }
    if (!b.is_finished()) {
      n.notify_one();
      run_until_idle(ctx);
    }
  }
}

TEST_F(NotifyFixture, RegistrationDroppedAfterNotifyOnePassesItOn) {
  int woken = 0;
  {
    auto reg = n.register_wait();
    n.notify_one();  // reaches `reg`, which never waits
  }
  auto a = waiter(woken);
  EXPECT_EQ(woken, 1);  // came back as the stored permit
}

TEST_F(NotifyFixture, CancelledWaiterLeavesTheList) {
  int woken = 0;
  auto a = waiter(woken);
  a.abort();
  run_until_idle(ctx);
  EXPECT_TRUE(join_now(ctx, a).cancelled());
  n.notify_one();  // nobody registered any more: becomes the permit
  auto b = waiter(woken);
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace quillora::runtime
