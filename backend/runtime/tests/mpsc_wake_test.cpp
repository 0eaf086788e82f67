// The receiver's wake-up without an item: recv_or_wake() and the channel's waker. Driven on one
// io_context by hand, so that "parked" means every ready handler has run; time in virtual time.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/mpsc_channel.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using namespace std::chrono_literals;
using testing_support::join_now;
using testing_support::run_until_idle;
namespace asio = boost::asio;

using int_channel = mpsc_channel<int>;

// One receive's outcome, as the test reads it: the item, "woken" or "end".
struct seen {
  std::optional<int> item;
  bool woken = false;
  bool ended() const { return !item && !woken; }
};

struct MpscWakeFixture : ::testing::Test {
  asio::io_context ctx;

  // A task that does `count` recv_or_wake() calls (fewer once the channel ends) into `out`.
  join_handle<void> receiver_task(int_channel::receiver& rx, std::vector<seen>& out,
                                  std::size_t count) {
    return spawn(ctx, [&rx, &out, count]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        auto got = co_await rx.recv_or_wake();
        out.push_back(seen{got.item, got.woken});
        if (out.back().ended())
          co_return;
      }
    });
  }
};

TEST_F(MpscWakeFixture, WakeEndsAParkedReceiveWithoutTakingAnItem) {
  auto [tx, rx] = int_channel::create(4);
  auto waker = rx.make_waker();
  std::vector<seen> got;
  auto r = receiver_task(rx, got, 2);
  run_until_idle(ctx);
  EXPECT_TRUE(got.empty()) << "the receive did not wait";

  waker.wake();
  run_until_idle(ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].woken);
  EXPECT_FALSE(got[0].item);

  ASSERT_TRUE(tx.try_send(7));
  run_until_idle(ctx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].item, 7);
  EXPECT_FALSE(got[1].woken);
  EXPECT_TRUE(r.is_finished());
}

// What a run of receives yields for wake-ups and items made before the first one: a wake-up
// comes first and once, however often it was made; the items follow in order.
TEST_F(MpscWakeFixture, PendingWakeUpsComeOnceAndBeforeTheItems) {
  struct wake_case {
    const char* name;
    int wakes;
    std::vector<int> items;
    bool last_sender_gone;
    std::vector<const char*> expected;  // "woken", "end" or the item's value
  };
  const wake_case cases[] = {
      {"one wake-up, no item", 1, {}, false, {"woken"}},
      {"three wake-ups count as one", 3, {}, false, {"woken"}},
      {"wake-up before queued items", 1, {1, 2}, false, {"woken", "1", "2"}},
      {"items and the end, no wake-up", 0, {1}, true, {"1", "end"}},
      {"the end still comes after a wake-up", 2, {4}, true, {"woken", "4", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = int_channel::create(4);
    for (int i = 0; i < c.wakes; ++i)
      rx.make_waker().wake();
    for (int item : c.items)
      ASSERT_TRUE(tx.try_send(item));
    if (c.last_sender_gone)
      tx.reset();
    std::vector<seen> got;
    auto r = receiver_task(rx, got, c.expected.size() + 1);
    run_until_idle(ctx);
    std::vector<std::string> described;
    for (const auto& s : got)
      described.push_back(s.woken ? "woken" : s.item ? std::to_string(*s.item) : "end");
    EXPECT_EQ(described, std::vector<std::string>(c.expected.begin(), c.expected.end()));
    // Nothing more: the extra receive waits (or the channel has ended).
    EXPECT_EQ(r.is_finished(), c.last_sender_gone);
    r.abort();
    run_until_idle(ctx);
  }
}

// A waker is no sender: it neither keeps the channel open nor opens it again; once the channel
// has ended or been closed, a wake-up changes nothing.
TEST_F(MpscWakeFixture, WakerIsNoSender) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "receiver closed" : "last sender gone");
    auto [tx, rx] = int_channel::create(4);
    auto waker = rx.make_waker();
    if (close)
      rx.close();
    else
      tx.reset();
    waker.wake();
    std::vector<seen> got;
    auto r = receiver_task(rx, got, 2);
    run_until_idle(ctx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ended());
    EXPECT_TRUE(r.is_finished());
  }
}

// The plain receive does not report wake-ups, and one woken while it waits parks on; the
// wake-up stays for the next recv_or_wake().
TEST_F(MpscWakeFixture, PlainReceiveIgnoresWakeUps) {
  auto [tx, rx] = int_channel::create(4);
  std::optional<int> plain;
  auto p =
      spawn(ctx, [&rx = rx, &plain]() -> asio::awaitable<void> { plain = co_await rx.recv(); });
  run_until_idle(ctx);
  rx.make_waker().wake();
  run_until_idle(ctx);
  EXPECT_FALSE(p.is_finished()) << "the plain receive returned on a wake-up";
  ASSERT_TRUE(tx.try_send(3));
  run_until_idle(ctx);
  EXPECT_TRUE(p.is_finished());
  EXPECT_EQ(plain, 3);

  std::vector<seen> got;
  auto r = receiver_task(rx, got, 1);
  run_until_idle(ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].woken);
}

// A cancelled recv_or_wake() consumes nothing: neither the wake-up nor an item made at the same
// moment.
TEST_F(MpscWakeFixture, CancelledReceiveKeepsTheWakeUpAndTheItems) {
  for (const bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "abort, then wake" : "wake, then abort");
    auto [tx, rx] = int_channel::create(4);
    std::vector<seen> first;
    auto r = receiver_task(rx, first, 1);
    run_until_idle(ctx);
    if (abort_first) {
      r.abort();
      rx.make_waker().wake();
    } else {
      rx.make_waker().wake();
      r.abort();
    }
    ASSERT_TRUE(tx.try_send(9));
    run_until_idle(ctx);
    EXPECT_TRUE(r.is_finished());
    std::vector<seen> second;
    auto again = receiver_task(rx, second, 2);
    run_until_idle(ctx);
    // Together the two tasks saw the wake-up once, then the item.
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].woken);
    EXPECT_EQ(first[1].item, 9);
    if (abort_first) {
      EXPECT_TRUE(join_now(ctx, r).cancelled());
    }
  }
}

// The use it is made for: a receiver waits on its channel alone while a timer task on the
// injected clock wakes it when a deadline passes, in virtual time.
TEST_F(MpscWakeFixture, TimerTaskWakesTheReceiverInVirtualTime) {
  manual_clock clock;
  auto [tx, rx] = int_channel::create(4);
  const auto due = clock.steady_now() + 10s;
  auto timer = spawn(ctx, [&clock, due, waker = rx.make_waker()]() -> asio::awaitable<void> {
    co_await clock.sleep_until(due);
    waker.wake();
  });
  std::vector<seen> got;
  auto r = receiver_task(rx, got, 3);
  run_until_idle(ctx);
  ASSERT_TRUE(tx.try_send(1));
  run_until_idle(ctx);
  clock.advance(9s);
  run_until_idle(ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].item, 1);

  clock.advance(1s);
  run_until_idle(ctx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].woken);
  EXPECT_TRUE(timer.is_finished());
  tx.reset();
  run_until_idle(ctx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[2].ended());
}

}  // namespace
}  // namespace quillora::runtime
