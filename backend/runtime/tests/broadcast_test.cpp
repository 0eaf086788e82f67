/*
 * Checks a broadcast channel by turning what each receiver gets into a list of strings and
 * comparing it with the expected one. Reader tasks run on the fixture's io_context, which advances
 * only when a test drives it, so a test decides whether items are sent before a reader starts,
 * while it is parked, or in the same step as an abort. Dropping the last sender ends an open-ended
 * reader, which is why most tests reset `tx` before comparing the final trace.
 */
#include "backend/runtime/broadcast.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/runtime/spawn.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using testing_support::join_now;
using testing_support::run_until_idle;
namespace asio = boost::asio;

using int_broadcast = broadcast<int>;

// What a receiver saw, in order: items as themselves, lagged(n) as "lag n", closed as "closed".
using trace = std::vector<std::string>;

struct BroadcastFixture : ::testing::Test {
  asio::io_context ctx;

  // Receives `count` results (or until closed) into `out`.
  join_handle<void> reader(int_broadcast::receiver& rx, trace& out, std::size_t count = SIZE_MAX) {
    // `rx` and `out` are captured by reference, so both must stay in place while the task runs.
    // `count` is compared with the whole length of `out`, so lag entries use it up as well as
    // items.
    auto h = spawn(ctx, [&rx, &out, count]() -> asio::awaitable<void> {
      while (out.size() < count) {
        auto r = co_await rx.recv();
        if (r) {
          out.push_back(std::to_string(*r));
        } else if (r.error().is_lagged()) {
          // Lagging does not end the loop: the next recv() carries on with the oldest item still
          // kept.
          out.push_back("lag " + std::to_string(r.error().skipped()));
        } else {
          out.push_back("closed");
          co_return;
        }
      }
    });
    // Lets the new task read whatever is already available, so callers can check `out` straight
    // away; after that it has either ended or is parked in recv().
    run_until_idle(ctx);
    return h;
  }
};

TEST_F(BroadcastFixture, EveryReceiverGetsEveryItemInOrder) {
  auto [tx, rx1] = int_broadcast::create(8);
  auto rx2 = tx.subscribe();
  trace a, b;
  auto ra = reader(rx1, a);
  auto rb = reader(rx2, b);
  // All three items are sent before either reader runs again; with a capacity of 8 they fit, so no
  // lag entry appears.
  for (int i = 1; i <= 3; ++i) {
    tx.send(i);
  }
  run_until_idle(ctx);
  tx.reset();
  run_until_idle(ctx);
  const trace expected{"1", "2", "3", "closed"};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

struct lag_case {
  std::size_t capacity;
  int sent;
  trace expected;  // read after all were sent and the sender left
};

class BroadcastLag : public BroadcastFixture, public ::testing::WithParamInterface<lag_case> {};

TEST_P(BroadcastLag, ReceiverTooFarBehindGetsLaggedThenTheOldestKept) {
  const auto& c = GetParam();
  auto [tx, rx] = int_broadcast::create(c.capacity);
  for (int i = 0; i < c.sent; ++i) {
    tx.send(i);
  }
  // The sender leaves before the reader starts, so this also shows that kept items are still
  // delivered ahead of "closed".
  tx.reset();
  trace got;
  auto r = reader(rx, got);
  run_until_idle(ctx);
  EXPECT_EQ(got, c.expected);
}

// The skipped count is the number sent minus the capacity: with capacity 4 and items 0 to 9, 10 -
// 4 = 6 are lost and reading resumes at item 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastLag,
    ::testing::Values(lag_case{4, 10, {"lag 6", "6", "7", "8", "9", "closed"}},
                      lag_case{4, 5, {"lag 1", "1", "2", "3", "4", "closed"}},
                      lag_case{
                          4, 4, {"0", "1", "2", "3", "closed"}},  // exactly N behind: nothing lost
                      lag_case{1, 3, {"lag 2", "2", "closed"}}, lag_case{3, 0, {"closed"}}));

TEST_F(BroadcastFixture, LaggedReceiverContinuesWithLaterItems) {
  auto [tx, rx] = int_broadcast::create(2);
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
  }
  trace got;
  // The limit of 5 ends this reader without closing the channel: three entries now, then two more
  // after the later sends.
  auto r = reader(rx, got, 5);
  EXPECT_EQ(got, (trace{"lag 3", "3", "4"}));
  tx.send(5);
  tx.send(6);
  run_until_idle(ctx);
  EXPECT_EQ(got, (trace{"lag 3", "3", "4", "5", "6"}));
}

TEST_F(BroadcastFixture, SendNeverBlocksAndSucceedsWithoutReceivers) {
  auto [tx, rx] = int_broadcast::create(4);
  { auto gone = std::move(rx); }
  for (int i = 0; i < 10000; ++i) {
    tx.send(i);  // no io_context runs: this must not wait for anything
  }
  auto late = tx.subscribe();  // sees only what is sent from now on
  tx.send(-1);
  tx.reset();
  trace got;
  auto r = reader(late, got);
  EXPECT_EQ(got, (trace{"-1", "closed"}));
}

TEST_F(BroadcastFixture, WaitingReceiversAreWokenBySendAndByTheSenderLeaving) {
  auto [tx, rx] = int_broadcast::create(4);
  auto tx2 = tx;  // senders are counted
  trace got;
  auto r = reader(rx, got);
  EXPECT_TRUE(got.empty());
  tx.send(1);
  run_until_idle(ctx);
  EXPECT_EQ(got, trace{"1"});
  tx.reset();
  run_until_idle(ctx);
  EXPECT_FALSE(r.is_finished());  // tx2 still there
  tx2.reset();
  run_until_idle(ctx);
  EXPECT_EQ(got, (trace{"1", "closed"}));
  EXPECT_TRUE(r.is_finished());
}

TEST_F(BroadcastFixture, ClosedStaysClosed) {
  auto [tx, rx] = int_broadcast::create(4);
  tx.reset();
  trace got;
  auto r1 = reader(rx, got);
  // The first reader stopped at its "closed", so a second one is needed to call recv() again on
  // the same receiver.
  auto r2 = reader(rx, got);
  EXPECT_EQ(got, (trace{"closed", "closed"}));
}

TEST_F(BroadcastFixture, CancelledRecvKeepsTheCursor) {
  auto [tx, rx] = int_broadcast::create(4);
  trace got;
  auto r = reader(rx, got);
  // abort() only posts the cancellation, so the reader is still parked when the item is sent.
  r.abort();
  tx.send(1);  // lands in the same step as the cancellation
  run_until_idle(ctx);
  EXPECT_TRUE(join_now(ctx, r).cancelled());
  EXPECT_TRUE(got.empty());
  tx.reset();
  // A new reader on the same receiver finds item 1, so the cancelled recv() had not consumed it.
  auto again = reader(rx, got);
  EXPECT_EQ(got, (trace{"1", "closed"}));
}

TEST(Broadcast, ValueOfAnErrorResultThrows) {
  boost::system::result<int, broadcast_error> lagged = broadcast_error::lagged(3);
  boost::system::result<int, broadcast_error> closed = broadcast_error::closed();
  EXPECT_THROW(lagged.value(), std::runtime_error);
  EXPECT_THROW(closed.value(), boost::system::system_error);
  EXPECT_THROW(int_broadcast::create(0), std::invalid_argument);
}

}  // namespace
}  // namespace quillora::runtime
