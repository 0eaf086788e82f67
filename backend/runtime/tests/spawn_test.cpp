/*
 * Runs spawned coroutines on one thread and checks the outcome a join hands out: returned, threw
 * or cancelled. A typical test spawns a task, uses run_until_idle to bring it to its first wait,
 * then advances the manual clock, opens a gate or aborts, and reads the result through join_now.
 * Time moves only when a test advances the clock, so a parked task stays at a known point while
 * the test looks at it. join_now throws if ready handlers alone cannot finish the task, so the
 * clock or gate has to be moved first.
 */
#include "backend/runtime/spawn.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using namespace std::chrono_literals;
using testing_support::join_now;
using testing_support::run_until_idle;
namespace asio = boost::asio;

struct SpawnFixture : ::testing::Test {
  asio::io_context ctx;
  manual_clock clk;
};

TEST_F(SpawnFixture, ReturnedValueReachesTheJoiner) {
  auto h = spawn(ctx, []() -> asio::awaitable<int> { co_return 42; });
  auto out = join_now(ctx, h);
  ASSERT_TRUE(out.returned());
  EXPECT_EQ(out.value(), 42);
  EXPECT_TRUE(h.is_finished());
}

TEST_F(SpawnFixture, VoidTaskThatEndsIsReturned) {
  bool ran = false;
  auto h = spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await clk.sleep_for(1s);
    ran = true;
  });
  // Brings the body to its sleep before the clock moves. If the clock moved first, the 1 s would
  // count from the later time and the join below would fail.
  run_until_idle(ctx);
  EXPECT_FALSE(h.is_finished());
  clk.advance(1s);
  auto out = join_now(ctx, h);
  EXPECT_TRUE(out.returned());
  EXPECT_TRUE(ran);
}

TEST_F(SpawnFixture, ExceptionEscapingTheBodyBecomesThrewAndNotACrash) {
  auto h = spawn(ctx, [&]() -> asio::awaitable<std::string> {
    co_await clk.sleep_for(1s);
    throw std::runtime_error("boom");
  });
  run_until_idle(ctx);
  clk.advance(1s);
  auto out = join_now(ctx, h);  // run() must not see the exception
  ASSERT_TRUE(out.threw());
  EXPECT_FALSE(out.returned());
  EXPECT_FALSE(out.cancelled());
  try {
    std::rethrow_exception(out.exception());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // get() on an rvalue rethrows the stored exception, so a caller that skips threw() still meets
  // the failure.
  EXPECT_THROW(std::move(out).get(), std::runtime_error);
}

TEST_F(SpawnFixture, AbortCancelsAWaitingTask) {
  bool passed_the_wait = false;
  auto h = spawn(ctx, [&]() -> asio::awaitable<int> {
    co_await clk.sleep_for(1h);
    passed_the_wait = true;
    co_return 1;
  });
  run_until_idle(ctx);
  // Proves that the task is parked in its sleep, so the abort hits a wait and not a body that has
  // yet to start.
  ASSERT_EQ(clk.sleeper_count(), 1u);
  h.abort();
  run_until_idle(ctx);
  EXPECT_TRUE(h.is_finished());
  // The cancelled sleep must also take its entry out of the clock.
  EXPECT_EQ(clk.sleeper_count(), 0u);
  auto out = join_now(ctx, h);
  EXPECT_TRUE(out.cancelled());
  EXPECT_FALSE(passed_the_wait);
  EXPECT_THROW(std::move(out).get(), boost::system::system_error);
}

TEST_F(SpawnFixture, AbortBeforeTheTaskFirstRunsCancelsItUnrun) {
  bool started = false;
  auto h = spawn(ctx, [&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  });
  // No handler has run since spawn, so the start of the body is still queued; the abort has to win
  // over it.
  h.abort();
  run_until_idle(ctx);
  auto out = join_now(ctx, h);
  EXPECT_TRUE(out.cancelled());
  EXPECT_FALSE(started);
}

TEST_F(SpawnFixture, TaskThatIgnoresAbortKeepsItsOutcome) {
  auto h = spawn(ctx, [&]() -> asio::awaitable<int> {
    // Replaces the task's cancellation state with one that lets no signal through, so the abort
    // below cannot end the sleep. It must have run before the abort, hence the run_until_idle in
    // between.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await clk.sleep_for(1s);
    co_return 7;
  });
  run_until_idle(ctx);
  h.abort();
  run_until_idle(ctx);
  EXPECT_FALSE(h.is_finished());
  clk.advance(1s);
  auto out = join_now(ctx, h);
  ASSERT_TRUE(out.returned());
  EXPECT_EQ(out.value(), 7);
}

TEST_F(SpawnFixture, AbortAfterTheEndChangesNothing) {
  auto h = spawn(ctx, []() -> asio::awaitable<int> { co_return 3; });
  run_until_idle(ctx);
  h.abort();
  run_until_idle(ctx);
  auto out = join_now(ctx, h);
  ASSERT_TRUE(out.returned());
  EXPECT_EQ(out.value(), 3);
}

TEST_F(SpawnFixture, CancellingTheJoinerLeavesTheTaskRunning) {
  notify gate;
  auto task = spawn(ctx, [&]() -> asio::awaitable<int> {
    co_await gate.notified();
    co_return 5;
  });
  auto joiner = spawn(ctx, [&]() -> asio::awaitable<int> {
    auto out = co_await task.join();
    co_return out.value();
  });
  run_until_idle(ctx);
  // Ends only the wait inside join(). The gate is still shut, so the joined task must stay
  // unfinished.
  joiner.abort();
  run_until_idle(ctx);
  EXPECT_TRUE(join_now(ctx, joiner).cancelled());
  EXPECT_FALSE(task.is_finished());

  gate.notify_one();
  run_until_idle(ctx);
  EXPECT_TRUE(task.is_finished());
  auto out = join_now(ctx, task);  // a later joiner still gets the outcome
  ASSERT_TRUE(out.returned());
  EXPECT_EQ(out.value(), 5);
}

TEST_F(SpawnFixture, JoinerWaitingBeforeTheEndGetsTheOutcome) {
  notify gate;
  auto task = spawn(ctx, [&]() -> asio::awaitable<int> {
    co_await gate.notified();
    co_return 9;
  });
  std::optional<join_outcome<int>> got;
  auto joiner = spawn(ctx, [&]() -> asio::awaitable<void> { got.emplace(co_await task.join()); });
  run_until_idle(ctx);
  // Still empty, so the joiner is parked in join() before the task ends; this is the path that has
  // to be woken.
  EXPECT_FALSE(got);
  gate.notify_one();
  run_until_idle(ctx);
  ASSERT_TRUE(got && got->returned());
  EXPECT_EQ(got->value(), 9);
}

TEST_F(SpawnFixture, TaskWithDroppedHandleStillRunsToItsEnd) {
  auto progress = std::make_shared<int>(0);
  {
    // The coroutine reads its captures through the closure, a temporary here, so spawn must keep
    // the callable alive while the body runs. The captured copy of progress makes that visible: it
    // raises use_count above 1 until the closure is destroyed.
    auto h = spawn(ctx, [&clk = clk, progress]() -> asio::awaitable<void> {
      co_await clk.sleep_for(1s);
      *progress = 1;
      co_await clk.sleep_for(1s);
      *progress = 2;
    });
  }
  run_until_idle(ctx);
  clk.advance(1s);
  run_until_idle(ctx);
  EXPECT_EQ(*progress, 1);
  clk.advance(1s);
  run_until_idle(ctx);
  EXPECT_EQ(*progress, 2);
  EXPECT_EQ(progress.use_count(), 1);  // the task, with its captures, is gone
}

TEST_F(SpawnFixture, OutcomeIsHandedOutOnce) {
  auto h = spawn(
      ctx, []() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(4); });
  auto out = join_now(ctx, h);
  EXPECT_EQ(*out.value(), 4);
  // The first join moved the outcome out, so this one throws inside the helper task, and the
  // exception arrives as that task's own threw outcome.
  auto again = spawn(ctx, [&]() -> asio::awaitable<void> { co_await h.join(); });
  auto second = join_now(ctx, again);
  ASSERT_TRUE(second.threw());
  EXPECT_THROW(std::rethrow_exception(second.exception()), std::logic_error);
}

TEST_F(SpawnFixture, AwaitableOverloadRunsTheCoroutine) {
  // The argument is copied into the coroutine frame, so the awaitable can start later: 21 goes in
  // and 42 comes out.
  auto body = [](int x) -> asio::awaitable<int> {
    co_return x * 2;
  };
  auto h = spawn(ctx.get_executor(), body(21));
  auto out = join_now(ctx, h);
  EXPECT_EQ(out.value(), 42);
}

TEST_F(SpawnFixture, AnyExecutorOfAnIoContextIsAcceptedAndOthersRefused) {
  // The tracked executor counts as outstanding work for as long as this vector lives, so run()
  // would not return here. join_now polls instead, and that ends once no handler is ready.
  const std::vector<asio::any_io_executor> accepted{
      ctx.get_executor(),
      asio::make_strand(ctx.get_executor()),
      asio::prefer(ctx.get_executor(), asio::execution::outstanding_work.tracked),
  };
  for (const auto& ex : accepted) {
    auto h = spawn(ex, []() -> asio::awaitable<int> {
      // A task spawned from inside a task (on its strand) works the same way.
      auto inner =
          spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<int> { co_return 2; });
      co_return (co_await inner.join()).value();
    });
    EXPECT_EQ(join_now(ctx, h).value(), 2);
  }
  asio::thread_pool other(1);
  // The refusal is thrown by the spawn call itself, not stored as an outcome.
  EXPECT_THROW(spawn(other.get_executor(), []() -> asio::awaitable<void> { co_return; }),
               std::invalid_argument);
  other.join();
}

}  // namespace
}  // namespace quillora::runtime
