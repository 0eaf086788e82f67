/*
 * Checks two primitives on one thread: a watch, which keeps the latest value and a seen mark per
 * receiver, and a once_cell, which keeps the first value set. The fixtures' helpers spawn a task
 * for one wait and run the context until idle, so on return the wait has either completed or is
 * parked. A test then sends, sets, drops the sender or aborts, and has to run the context again
 * before a parked task shows its result.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/runtime/once_cell.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/tests/test_support.hpp"
#include "backend/runtime/watch.hpp"

namespace quillora::runtime {
namespace {

using testing_support::join_now;
using testing_support::run_until_idle;
namespace asio = boost::asio;

using str_watch = watch<std::string>;

struct WatchFixture : ::testing::Test {
  asio::io_context ctx;

  // Calls changed() once; the result lands in `out`.
  join_handle<void> change_waiter(str_watch::receiver& rx,
                                  std::optional<boost::system::result<std::string>>& out) {
    // rx and out are captured by reference, so both must outlive the task, even if the test drops
    // the handle.
    auto h =
        spawn(ctx, [&rx, &out]() -> asio::awaitable<void> { out.emplace(co_await rx.changed()); });
    run_until_idle(ctx);
    return h;
  }
};

TEST_F(WatchFixture, InitialValueCountsAsSeen) {
  auto [tx, rx] = str_watch::create("idle");
  EXPECT_EQ(rx.value(), "idle");
  EXPECT_FALSE(rx.has_changed());
  std::optional<boost::system::result<std::string>> got;
  auto w = change_waiter(rx, got);
  EXPECT_FALSE(got);  // waits for a change
  tx.send("running");
  run_until_idle(ctx);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(got->value(), "running");
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(WatchFixture, ChangedReturnsOnlyTheLatestOfSeveralSendsOnce) {
  auto [tx, rx] = str_watch::create("a");
  tx.send("b");
  tx.send("c");
  EXPECT_TRUE(rx.has_changed());
  std::optional<boost::system::result<std::string>> first, second;
  auto w1 = change_waiter(rx, first);
  ASSERT_TRUE(first);
  // The watch holds one value, so "c" has replaced "b", and a single changed() covers both sends.
  EXPECT_EQ(first->value(), "c");
  auto w2 = change_waiter(rx, second);
  EXPECT_FALSE(second);  // "c" was seen; nothing newer
  tx.send("d");
  run_until_idle(ctx);
  EXPECT_EQ(second->value(), "d");
}

TEST_F(WatchFixture, ReceiversKeepTheirOwnSeenMark) {
  auto [tx, rx] = str_watch::create("a");
  auto rx2 = rx;
  tx.send("b");
  std::optional<boost::system::result<std::string>> got;
  auto w = change_waiter(rx, got);
  EXPECT_TRUE(rx2.has_changed());
  // A new subscriber starts with the current value marked as seen, so it can read "b" but is not
  // told of it as a change.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.value(), "b");
}

TEST_F(WatchFixture, ClosedWhenTheSenderGoesAfterALastUnseenValue) {
  auto [tx, rx] = str_watch::create("a");
  std::optional<boost::system::result<std::string>> waiting;
  auto w = change_waiter(rx, waiting);
  // Dropping the sender wakes the parked waiter, which gets the closed error since no unseen value
  // is left.
  tx.reset();
  run_until_idle(ctx);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->error(), errc::closed);
  EXPECT_TRUE(rx.is_closed());

  auto [tx2, rx2] = str_watch::create("a");
  tx2.send("last");
  tx2.reset();
  std::optional<boost::system::result<std::string>> r1, r2;
  auto w1 = change_waiter(rx2, r1);
  auto w2 = change_waiter(rx2, r2);
  // The unseen value comes before the close: the first call returns "last" and only the second
  // reports closed.
  EXPECT_EQ(r1->value(), "last");
  EXPECT_EQ(r2->error(), errc::closed);
  EXPECT_EQ(rx2.value(), "last");
}

TEST_F(WatchFixture, CancelledChangedMarksNothing) {
  auto [tx, rx] = str_watch::create("a");
  std::optional<boost::system::result<std::string>> got;
  auto w = change_waiter(rx, got);
  // The context does not run between the abort and the send, so both are pending when the waiter
  // resumes. The abort must win and leave "b" unseen for a later changed().
  w.abort();
  tx.send("b");
  run_until_idle(ctx);
  EXPECT_TRUE(join_now(ctx, w).cancelled());
  EXPECT_TRUE(rx.has_changed());
}

struct OnceFixture : ::testing::Test {
  asio::io_context ctx;
  once_cell<std::string> cell;

  join_handle<std::string> value_waiter() {
    auto h =
        spawn(ctx, [this]() -> asio::awaitable<std::string> { co_return co_await cell.wait(); });
    run_until_idle(ctx);
    return h;
  }
};

TEST_F(OnceFixture, FirstValueWins) {
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  // A refused set returns false and leaves the stored value as it was.
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
}

TEST_F(OnceFixture, WaitersGetTheValueOnceItIsSet) {
  auto a = value_waiter();
  auto b = value_waiter();
  EXPECT_FALSE(a.is_finished());
  // One set has to release both parked waiters, and each gets the value.
  EXPECT_TRUE(cell.set("v"));
  run_until_idle(ctx);
  EXPECT_EQ(join_now(ctx, a).value(), "v");
  EXPECT_EQ(join_now(ctx, b).value(), "v");
  auto late = value_waiter();  // set already: no wait
  EXPECT_EQ(join_now(ctx, late).value(), "v");
}

TEST_F(OnceFixture, CancelledWaitLeavesTheOthers) {
  auto a = value_waiter();
  auto b = value_waiter();
  // Takes only this waiter out; the other must stay registered and still be woken by the set
  // below.
  a.abort();
  run_until_idle(ctx);
  EXPECT_TRUE(join_now(ctx, a).cancelled());
  EXPECT_TRUE(cell.set("v"));
  run_until_idle(ctx);
  EXPECT_EQ(join_now(ctx, b).value(), "v");
}

}  // namespace
}  // namespace quillora::runtime
