#include "backend/runtime/mpsc_channel.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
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

using int_channel = mpsc_channel<int>;

struct MpscFixture : ::testing::Test {
  asio::io_context ctx;

  // A task that receives until the end (or `limit` items) into `out`.
  join_handle<void> collector(int_channel::receiver& rx, std::vector<int>& out,
                              std::size_t limit = SIZE_MAX) {
    return spawn(ctx, [&rx, &out, limit]() -> asio::awaitable<void> {
      while (out.size() < limit) {
        auto item = co_await rx.recv();
        if (!item) {
          co_return;
        }
        out.push_back(*item);
      }
    });
  }

  join_handle<bool> sender_task(int_channel::sender tx, int value) {
    auto h = spawn(ctx, [tx = std::move(tx), value]() mutable -> asio::awaitable<bool> {
      auto r = co_await tx.send(value);
      co_return r.has_value();
    });
    run_until_idle(ctx);
    return h;
  }
};

TEST_F(MpscFixture, ItemsArriveInSendOrder) {
  auto [tx, rx] = int_channel::create(8);
  std::vector<int> got;
  auto c = collector(rx, got);
  auto p = spawn(ctx, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE((co_await tx.send(i)).has_value());
    }
  });
  run_until_idle(ctx);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) {
    expected[i] = i;
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(c.is_finished());  // the producer (the only sender) is gone
}

TEST_F(MpscFixture, SendWaitsForRoomAtCapacity) {
  auto [tx, rx] = int_channel::create(2);
  int sent = 0;
  auto p = spawn(ctx, [&sent, tx = tx]() mutable -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      co_await tx.send(i);
      ++sent;
    }
  });
  run_until_idle(ctx);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(tx.try_send(9).error(), errc::full);

  std::vector<int> got;
  auto c = collector(rx, got, 1);
  run_until_idle(ctx);
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_EQ(sent, 3);  // the freed place went to the waiting send
  EXPECT_EQ(rx.size(), 2u);
}

TEST_F(MpscFixture, WaitingSendersAreServedInArrivalOrder) {
  auto [tx, rx] = int_channel::create(1);
  ASSERT_TRUE(tx.try_send(1));
  auto a = sender_task(tx, 10);
  auto b = sender_task(tx, 20);
  EXPECT_EQ(tx.try_send(99).error(), errc::full);  // no barging past waiting senders
  tx.reset();
  std::vector<int> got;
  auto c = collector(rx, got);
  run_until_idle(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 10, 20}));
  EXPECT_TRUE(join_now(ctx, a).value());
  EXPECT_TRUE(join_now(ctx, b).value());
}

TEST_F(MpscFixture, ReceiverDrainsThenSeesTheEndAfterTheLastSender) {
  auto [tx, rx] = int_channel::create(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  tx.reset();
  std::vector<int> got;
  auto c = collector(rx, got);
  run_until_idle(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(c.is_finished());  // a sender is left: the receiver waits
  ASSERT_TRUE(tx2.try_send(3));
  run_until_idle(ctx);
  tx2 = int_channel::sender();
  run_until_idle(ctx);
  EXPECT_TRUE(c.is_finished());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(MpscFixture, CloseDropsQueuedItemsAndFailsWaitingAndLaterSends) {
  auto [tx, rx] = mpsc_channel<std::shared_ptr<int>>::create(1);
  auto queued = std::make_shared<int>(1);
  auto waiting = std::make_shared<int>(2);
  std::weak_ptr<int> queued_w = queued, waiting_w = waiting;
  ASSERT_TRUE(tx.try_send(std::move(queued)));
  std::optional<boost::system::result<void>> waiting_result;
  auto p = spawn(ctx, [&, tx = tx, item = std::move(waiting)]() mutable -> asio::awaitable<void> {
    waiting_result.emplace(co_await tx.send(std::move(item)));
  });
  run_until_idle(ctx);
  EXPECT_FALSE(waiting_result);

  rx.close();
  EXPECT_TRUE(queued_w.expired());  // dropped by close()
  run_until_idle(ctx);
  ASSERT_TRUE(waiting_result);
  EXPECT_EQ(waiting_result->error(), errc::closed);
  EXPECT_TRUE(waiting_w.expired());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(3)).error(), errc::closed);
  EXPECT_TRUE(tx.is_closed());

  std::optional<std::optional<std::shared_ptr<int>>> after;
  auto r =
      spawn(ctx, [&, &rx = rx]() -> asio::awaitable<void> { after.emplace(co_await rx.recv()); });
  run_until_idle(ctx);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);  // the end, at once
}

TEST_F(MpscFixture, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = int_channel::create(1);
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = sender_task(tx, 2);
  { auto gone = std::move(rx); }
  run_until_idle(ctx);
  EXPECT_FALSE(join_now(ctx, waiting).value());
  auto late = sender_task(tx, 3);
  EXPECT_FALSE(join_now(ctx, late).value());
}

TEST_F(MpscFixture, CancelledWaitingSendQueuesNothing) {
  auto [tx, rx] = int_channel::create(1);
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = sender_task(tx, 2);
  waiting.abort();
  run_until_idle(ctx);
  EXPECT_TRUE(join_now(ctx, waiting).cancelled());
  ASSERT_TRUE(tx.try_send(3).has_error());  // still full with item 1
  std::vector<int> got;
  auto c = collector(rx, got, 1);
  run_until_idle(ctx);
  ASSERT_TRUE(tx.try_send(3));
  tx.reset();
  auto rest = collector(rx, got);
  run_until_idle(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

// An item arrives in the same step in which a waiting recv() is cancelled: it is either taken
// by that recv() or left for the next one, never lost.
TEST_F(MpscFixture, CancelledRecvLosesNoItem) {
  for (const bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "abort, then send" : "send, then abort");
    auto [tx, rx] = int_channel::create(4);
    std::vector<int> first;
    auto c = collector(rx, first, 1);
    run_until_idle(ctx);
    if (abort_first) {
      c.abort();
      ASSERT_TRUE(tx.try_send(5));
    } else {
      ASSERT_TRUE(tx.try_send(5));
      c.abort();
    }
    run_until_idle(ctx);
    EXPECT_TRUE(c.is_finished());
    tx.reset();
    std::vector<int> second;
    auto d = collector(rx, second);
    run_until_idle(ctx);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, std::vector<int>{5});
    if (abort_first) {
      EXPECT_TRUE(join_now(ctx, c).cancelled());
      EXPECT_EQ(second, std::vector<int>{5});
    }
  }
}

TEST(MpscChannel, ZeroCapacityIsRefused) {
  EXPECT_THROW(int_channel::create(0), std::invalid_argument);
}

// The ring behind the channel indexes power-of-two sizes and others differently, and marks a
// slot's state in a way that must still tell "taken" from "full" for a capacity of 1: each
// capacity holds exactly that many items, round after round, in order.
TEST(MpscChannelTest, HoldsExactlyItsCapacityRoundAfterRound) {
  for (const std::size_t capacity : {1, 2, 3, 5, 6, 8}) {
    SCOPED_TRACE(capacity);
    asio::io_context ctx;
    auto [tx, rx] = int_channel::create(capacity);
    int next_in = 0;
    int next_out = 0;
    for (std::size_t round = 0; round < 3 * capacity + 2; ++round) {
      while (tx.try_send(next_in)) {
        ++next_in;
      }
      ASSERT_EQ(rx.size(), capacity);
      ASSERT_EQ(tx.try_send(-1).error(), errc::full);
      const std::size_t take = 1 + round % capacity;
      std::vector<int> got;
      auto c = spawn(ctx, [&rx = rx, &got, take]() -> asio::awaitable<void> {
        while (got.size() < take) {
          got.push_back(*co_await rx.recv());
        }
      });
      run_until_idle(ctx);
      ASSERT_EQ(got.size(), take);
      for (const int v : got) {
        ASSERT_EQ(v, next_out++);
      }
      ASSERT_EQ(rx.size(), capacity - take);
    }
  }
}

// An item whose move constructor throws once it has been moved `budget` times while `armed`.
struct fragile {
  static inline thread_local bool armed = false;

  int value;
  int budget;

  fragile(int v, int b) : value(v), budget(b) {}
  // Throwing is what this move is for.
  // NOLINTNEXTLINE(performance-noexcept-move-constructor)
  fragile(fragile&& other) : value(other.value), budget(other.budget - 1) {
    if (armed && other.budget == 0) {
      throw std::runtime_error("move failed");
    }
  }
  fragile& operator=(fragile&&) = delete;
};

// Moving an item in may throw anywhere on its way into the channel; for every point at which it
// can throw, that send fails and nothing else does: it takes no place, and the other items
// arrive, in order, once each.
TEST(MpscChannelTest, ThrowingMoveFailsOnlyItsOwnSend) {
  bool some_threw = false;
  bool some_sent = false;
  for (int budget = 0; budget < 6; ++budget) {
    SCOPED_TRACE(budget);
    asio::io_context ctx;
    auto [tx, rx] = mpsc_channel<fragile>::create(3);
    ASSERT_TRUE(tx.try_send(fragile(1, 100)));
    bool threw = false;
    fragile::armed = true;
    try {
      ASSERT_TRUE(tx.try_send(fragile(2, budget)));
    } catch (const std::runtime_error&) {
      threw = true;
    }
    fragile::armed = false;
    EXPECT_EQ(rx.size(), threw ? 1u : 2u);
    ASSERT_TRUE(tx.try_send(fragile(3, 100)));
    tx.reset();
    std::vector<int> got;
    auto c = spawn(ctx, [&rx = rx, &got]() -> asio::awaitable<void> {
      while (auto item = co_await rx.recv()) {
        got.push_back(item->value);
      }
    });
    run_until_idle(ctx);
    EXPECT_TRUE(c.is_finished());
    EXPECT_EQ(got, (threw ? std::vector<int>{1, 3} : std::vector<int>{1, 2, 3}));
    (threw ? some_threw : some_sent) = true;
  }
  EXPECT_TRUE(some_threw);
  EXPECT_TRUE(some_sent);
}

// A send whose item cannot be moved fails before it waits; once it waits, its item is handed
// over when a place frees without being moved again, so that step cannot fail.
TEST(MpscChannelTest, ThrowingMoveFailsASendBeforeItWaits) {
  bool some_waited = false;
  bool some_threw = false;
  for (int budget = 0; budget < 8; ++budget) {
    SCOPED_TRACE(budget);
    asio::io_context ctx;
    auto [tx, rx] = mpsc_channel<fragile>::create(1);
    ASSERT_TRUE(tx.try_send(fragile(1, 100)));
    fragile::armed = true;
    auto second = spawn(ctx, [tx = tx, budget]() mutable -> asio::awaitable<bool> {
      co_return (co_await tx.send(fragile(2, budget))).has_value();
    });
    run_until_idle(ctx);
    const bool waited = !second.is_finished();
    std::vector<int> got;
    auto first = spawn(ctx, [&rx = rx, &got]() -> asio::awaitable<void> {
      got.push_back((co_await rx.recv())->value);
    });
    run_until_idle(ctx);
    fragile::armed = false;
    const auto outcome = join_now(ctx, second);
    EXPECT_EQ(outcome.threw(), !waited);
    (waited ? some_waited : some_threw) = true;
    auto third = spawn(ctx, [tx = tx]() mutable -> asio::awaitable<bool> {
      co_return (co_await tx.send(fragile(3, 100))).has_value();
    });
    tx.reset();
    auto rest = spawn(ctx, [&rx = rx, &got]() -> asio::awaitable<void> {
      while (auto item = co_await rx.recv()) {
        got.push_back(item->value);
      }
    });
    run_until_idle(ctx);
    EXPECT_TRUE(join_now(ctx, third).value());
    EXPECT_TRUE(rest.is_finished());
    EXPECT_EQ(got, (waited ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 3}));
  }
  EXPECT_TRUE(some_waited);
  EXPECT_TRUE(some_threw);
}

}  // namespace
}  // namespace quillora::runtime
