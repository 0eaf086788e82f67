/*
 * Checks how with_deadline settles the race between an operation, its time limit and cancellation
 * of the caller. Each test spawns a caller coroutine that stores what it sees in locals of the
 * test body, which are inspected once the io_context has no ready handlers left. All but the last
 * test use virtual time, so handlers have to be drained before each clock advance, to let the
 * sleeps register, and again after it, to let the woken coroutines run. The clock's sleeper count
 * shows which sleeps outlive the call.
 */
#include "backend/runtime/deadline.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using namespace std::chrono_literals;
using testing_support::join_now;
using testing_support::run_until_idle;
namespace asio = boost::asio;

struct DeadlineFixture : ::testing::Test {
  asio::io_context ctx;
  manual_clock clk;
};

TEST_F(DeadlineFixture, OpFinishingInTimeGivesItsValue) {
  std::optional<deadline_result<int>> got;
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    got.emplace(co_await with_deadline(clk, 5s, [&]() -> asio::awaitable<int> {
      co_await clk.sleep_for(1s);
      co_return 11;
    }));
  });
  run_until_idle(ctx);
  // The op is due at 1s and the deadline at 5s, so this step can complete only the op.
  clk.advance(1s);
  run_until_idle(ctx);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(got->value(), 11);
  EXPECT_EQ(clk.sleeper_count(), 0u);  // the deadline's own sleep was withdrawn
}

// The op below does not react to cancellation at all; the caller must still get its timeout
// the moment the deadline passes, and the op must keep running on its own.
TEST_F(DeadlineFixture, OpIgnoringCancellationTimesOutAtOnceAndRunsOn) {
  // Shared ownership lets the op write its state after the caller has returned; the use count
  // later shows when the op has let go of it.
  auto op_state = std::make_shared<int>(0);  // 1: running, 2: done
  std::optional<deadline_result<int>> got;
  std::optional<clock::steady_time> returned_at;
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    // Named, not written inside the co_await expression: it captures a shared_ptr (see the
    // note on g++ 12 in runtime.hpp).
    auto op = [&clk = clk, op_state]() -> asio::awaitable<int> {
      // Without this the abort sent at the deadline would end the sleep below, and state 2 would
      // never be reached.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      *op_state = 1;
      co_await clk.sleep_for(1h);
      *op_state = 2;
      co_return 1;
    };
    got.emplace(co_await with_deadline(clk, 5s, std::move(op)));
    // Read inside the coroutine, so it records the virtual time at which the caller resumed.
    returned_at = clk.steady_now();
  });
  run_until_idle(ctx);
  const auto start = clk.steady_now();
  clk.advance(4s);
  run_until_idle(ctx);
  EXPECT_FALSE(got);

  // 4s + 1s reaches the 5s limit exactly, while the op's sleep still has 59 min 55 s to go.
  clk.advance(1s);
  run_until_idle(ctx);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_error());
  EXPECT_EQ(got->error().limit, 5s);
  EXPECT_EQ(*returned_at - start, 5s);
  EXPECT_EQ(*op_state, 1);             // still running
  EXPECT_EQ(clk.sleeper_count(), 1u);  // and still sleeping
  EXPECT_THROW(got->value(), boost::system::system_error);

  clk.advance(1h);
  run_until_idle(ctx);
  EXPECT_EQ(*op_state, 2);
  // Only the test's own pointer is left, so the finished op's captures have been destroyed.
  EXPECT_EQ(op_state.use_count(), 1);
}

TEST_F(DeadlineFixture, OpThatHonoursCancellationIsAbortedOnTimeout) {
  bool op_saw_abort = false;
  std::optional<deadline_result<void>> got;
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    got.emplace(co_await with_deadline(clk, 2s, [&]() -> asio::awaitable<void> {
      try {
        co_await clk.sleep_for(1h);
      } catch (const boost::system::system_error&) {
        op_saw_abort = true;
        // Rethrowing ends the op with the abort instead of a normal return.
        throw;
      }
    }));
  });
  run_until_idle(ctx);
  clk.advance(2s);
  run_until_idle(ctx);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_error());
  EXPECT_TRUE(op_saw_abort);
  EXPECT_EQ(clk.sleeper_count(), 0u);
}

TEST_F(DeadlineFixture, ExceptionOfTheOpReachesTheCaller) {
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await with_deadline(clk, 5s, [&]() -> asio::awaitable<void> {
      co_await clk.sleep_for(1s);
      throw std::runtime_error("op failed");
    });
  });
  run_until_idle(ctx);
  clk.advance(1s);
  auto out = join_now(ctx, caller);
  ASSERT_TRUE(out.threw());
  // An exception_ptr hides its type, so it is rethrown to check that the original type survived.
  EXPECT_THROW(std::rethrow_exception(out.exception()), std::runtime_error);
}

TEST_F(DeadlineFixture, VoidOpInTimeIsSuccess) {
  std::optional<deadline_result<void>> got;
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    // This op never suspends, so the result is there without any clock advance.
    got.emplace(co_await with_deadline(clk, 1s, []() -> asio::awaitable<void> { co_return; }));
  });
  run_until_idle(ctx);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());
}

TEST_F(DeadlineFixture, CancellingTheCallerAbortsTheOp) {
  bool op_saw_abort = false;
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await with_deadline(clk, 1h, [&]() -> asio::awaitable<void> {
      try {
        co_await clk.sleep_for(2h);
      } catch (const boost::system::system_error&) {
        op_saw_abort = true;
        throw;
      }
    });
  });
  run_until_idle(ctx);
  // The clock never moves in this test, so neither the 1h deadline nor the 2h sleep can end the
  // op; only this abort can.
  caller.abort();
  run_until_idle(ctx);
  EXPECT_TRUE(join_now(ctx, caller).cancelled());
  EXPECT_TRUE(op_saw_abort);
  EXPECT_EQ(clk.sleeper_count(), 0u);
}

// The caller is cancelled while its op ignores cancellation: the caller still ends at once with
// operation_aborted, and the op runs on to its own end.
TEST_F(DeadlineFixture, CancelledCallerReturnsAtOnceWhileOpIgnoresCancellation) {
  auto op_state = std::make_shared<int>(0);  // 1: running, 2: done
  std::optional<boost::system::error_code> caller_error;
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    auto op = [&clk = clk, op_state]() -> asio::awaitable<void> {
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      *op_state = 1;
      co_await clk.sleep_for(2h);
      *op_state = 2;
    };
    try {
      co_await with_deadline(clk, 1h, std::move(op));
    } catch (const boost::system::system_error& e) {
      caller_error = e.code();
      // Swallowing the error here would let the task finish normally, and the cancelled() check
      // would fail.
      throw;
    }
  });
  run_until_idle(ctx);
  // The op must already have disabled cancellation, or the abort could stop it before it starts.
  ASSERT_EQ(*op_state, 1);
  caller.abort();
  run_until_idle(ctx);
  ASSERT_TRUE(caller.is_finished());
  EXPECT_TRUE(join_now(ctx, caller).cancelled());
  // An empty optional compares unequal, so this also fails if no exception was caught.
  EXPECT_EQ(caller_error, asio::error::operation_aborted);
  EXPECT_EQ(*op_state, 1);             // still running
  EXPECT_EQ(clk.sleeper_count(), 1u);  // only the op's own sleep is left

  clk.advance(2h);
  run_until_idle(ctx);
  EXPECT_EQ(*op_state, 2);
  EXPECT_EQ(op_state.use_count(), 1);
}

// The one real-time check: the default clock's deadline fires on its own.
TEST(DeadlineRealTime, DefaultClockDeadlineFires) {
  asio::io_context ctx;
  std::optional<deadline_result<void>> got;
  const auto start = std::chrono::steady_clock::now();
  auto caller = spawn(ctx, [&]() -> asio::awaitable<void> {
    got.emplace(co_await with_deadline(
        20ms, []() -> asio::awaitable<void> { co_await default_clock().sleep_for(30s); }));
  });
  // Returns only when no work is left, so the op's 30s sleep has to be cancelled too.
  ctx.run();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_error());
  // The bound lies far above the 20ms limit, to tolerate a slow machine, yet below the 30s that an
  // uncancelled sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quillora::runtime
