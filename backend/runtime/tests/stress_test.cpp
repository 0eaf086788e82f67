// Multi-threaded runs of the kit: one io_context on four threads, with producers and aborts
// coming from other threads as well, so that races show up (and TSan sees real concurrency).
// Every loop is bounded; each test ends by itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/runtime/runtime.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using namespace std::chrono_literals;
using testing_support::run_on_threads;
using testing_support::yield;
namespace asio = boost::asio;

constexpr std::size_t k_threads = 4;

TEST(RuntimeStress, AsyncMutexExcludesAndSurvivesAborts) {
  asio::io_context ctx;
  async_mutex m;
  // A plain int on purpose: if the mutex let two tasks in, updates would be lost and TSan would
  // report the race.
  int counter = 0;  // guarded by m only
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> completed{0};
  constexpr int k_tasks = 16;
  constexpr int k_rounds = 200;

  std::vector<join_handle<void>> tasks;
  for (int t = 0; t < k_tasks; ++t) {
    tasks.push_back(spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < k_rounds; ++i) {
        auto g = co_await m.lock();
        // fetch_add returns the count before this task came in, so anything but 0 means another
        // task is inside the lock.
        if (holders.fetch_add(1) != 0) {
          ++overlaps;
        }
        // Locals are destroyed in reverse order, so holders is back at 0 before g lets the next
        // task in. Declared ahead of g, it would let the next holder read 1 and count a false
        // overlap.
        struct leave {
          std::atomic<int>& h;
          ~leave() { h.fetch_sub(1); }
        } left{holders};  // runs before the guard unlocks, also when aborted below
        // The read and the write sit on either side of a suspension. Two tasks inside at once
        // could both read 5 and both write 6, while completed grows by 2.
        const int seen = counter;
        co_await yield();  // hold the lock across a suspension
        counter = seen + 1;
        completed.fetch_add(1);
      }
    }));
  }
  // Abort half of the tasks from outside while they run.
  std::thread aborter([&] {
    for (int t = 0; t < k_tasks; t += 2) {
      std::this_thread::sleep_for(1ms);
      // The vector was filled before this thread started and does not change afterwards, so it is
      // indexed without a lock.
      tasks[t].abort();
    }
  });
  run_on_threads(ctx, k_threads);
  aborter.join();

  EXPECT_EQ(overlaps.load(), 0);
  // Compared with completed and not with 16 * 200, as aborted tasks stop at an unknown round. A
  // round cut off at the yield skips both updates, so the two still agree.
  EXPECT_EQ(counter, completed.load());
  EXPECT_FALSE(m.is_locked());
  for (int t = 1; t < k_tasks; t += 2) {
    EXPECT_TRUE(tasks[t].is_finished());
  }
}

TEST(RuntimeStress, MpscManyProducersKeepPerProducerOrder) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc_channel<std::uint64_t>::create(8);
  constexpr std::uint64_t k_producers = 4;
  constexpr std::uint64_t k_items = 5000;
  std::vector<join_handle<void>> producers;
  for (std::uint64_t p = 0; p < k_producers; ++p) {
    // Each producer owns a copy of the sender, and the channel ends for the receiver once the last
    // copy is gone.
    producers.push_back(spawn(ctx, [p, tx = tx]() mutable -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < k_items; ++i) {
        // Items 0, 3, 6 and so on go through try_send with retries, the others through the waiting
        // send, so the order must hold across both paths. The producer sits in the high 32 bits
        // and the item number in the low 32.
        if (i % 3 == 0) {
          while (!tx.try_send((p << 32) | i)) {
            co_await yield();
          }
        } else {
          EXPECT_TRUE((co_await tx.send((p << 32) | i)).has_value());
        }
      }
    }));
  }
  // Drops the test's own sender. While it lived, recv() would keep waiting after the last item and
  // run_on_threads would not return.
  tx.reset();
  // These need no lock: only the consumer touches them while the threads run, and the test reads
  // them after the threads are joined.
  std::vector<std::uint64_t> next(k_producers, 0);
  std::uint64_t total = 0;
  bool in_order = true;
  auto consumer = spawn(ctx, [&, &rx = rx]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) {
      const auto p = *v >> 32, i = *v & 0xffffffffu;
      // next[p] is the item expected from producer p. If it is 7 and item 9 arrives, or 6 again,
      // in_order turns false and stays so.
      in_order = in_order && i == next[p];
      next[p] = i + 1;
      ++total;
    }
  });
  run_on_threads(ctx, k_threads);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(total, k_producers * k_items);
  EXPECT_TRUE(consumer.is_finished());
}

// Small rings, the smallest and one whose size is no power of two, wrap around many times while
// capture-like threads (try_send, retrying) and tasks (send, waiting) fill them at once: every
// item arrives once, each producer's in its order.
TEST(RuntimeStressTest, MpscSmallRingsFromThreadsAndTasksLoseNothing) {
  for (const std::size_t capacity : {1, 3}) {
    SCOPED_TRACE(capacity);
    asio::io_context ctx;
    auto [tx, rx] = mpsc_channel<std::uint64_t>::create(capacity);
    constexpr std::uint64_t k_tasks = 2;
    // Tasks take producer numbers 0 and 1, threads 2 and 3, so all four share one next table.
    constexpr std::uint64_t k_threads_sending = 2;
    constexpr std::uint64_t k_items = 3000;
    std::vector<join_handle<void>> producers;
    for (std::uint64_t p = 0; p < k_tasks; ++p) {
      producers.push_back(spawn(ctx, [p, tx = tx]() mutable -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < k_items; ++i) {
          EXPECT_TRUE((co_await tx.send((p << 32) | i)).has_value());
        }
      }));
    }
    std::vector<std::uint64_t> next(k_tasks + k_threads_sending, 0);
    std::uint64_t total = 0;
    bool in_order = true;
    auto consumer = spawn(ctx, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      while (auto v = co_await rx.recv()) {
        const auto p = *v >> 32, i = *v & 0xffffffffu;
        in_order = in_order && i == next[p];
        next[p] = i + 1;
        ++total;
      }
    });
    // The context needs its own thread here: the test thread joins the capture threads below, and
    // they can only finish while the consumer empties the ring.
    std::thread io([&] { run_on_threads(ctx, k_threads); });
    std::vector<std::thread> capture;
    for (std::uint64_t p = k_tasks; p < k_tasks + k_threads_sending; ++p) {
      // The sender is copied into the closure on the test thread, so each capture thread holds its
      // own before tx is reset below.
      capture.emplace_back([p, tx = tx]() mutable {
        for (std::uint64_t i = 0; i < k_items; ++i) {
          while (!tx.try_send((p << 32) | i)) {
            std::this_thread::yield();
          }
        }
      });
    }
    tx.reset();
    for (auto& t : capture) {
      t.join();
    }
    io.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, (k_tasks + k_threads_sending) * k_items);
    EXPECT_TRUE(consumer.is_finished());
  }
}

// The receiver closes while tasks and threads are still sending: every send ends (queued before
// the close, or refused), nobody waits forever, and what was received came in order.
TEST(RuntimeStressTest, MpscCloseWhileSendersRaceEndsEverySend) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc_channel<std::uint64_t>::create(4);
  constexpr std::uint64_t k_producers = 3;
  constexpr std::uint64_t k_items = 20000;
  std::atomic<std::uint64_t> refused{0};
  std::vector<join_handle<void>> producers;
  for (std::uint64_t p = 0; p < k_producers; ++p) {
    producers.push_back(spawn(ctx, [&, p, tx = tx]() mutable -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < k_items; ++i) {
        // The first refusal ends the producer, so each one adds at most 1 to refused.
        if (!co_await tx.send((p << 32) | i)) {
          refused.fetch_add(1);
          co_return;
        }
      }
    }));
  }
  // One slot more than there are producer tasks: the capture thread sends as producer 3.
  std::vector<std::uint64_t> next(k_producers + 1, 0);
  bool in_order = true;
  std::uint64_t received = 0;
  auto consumer = spawn(ctx, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) {
      const auto p = *v >> 32, i = *v & 0xffffffffu;
      in_order = in_order && i == next[p];
      next[p] = i + 1;
      if (++received == 500) {
        rx.close();
      }
    }
  });
  std::thread io([&] { run_on_threads(ctx, k_threads); });
  std::thread capture([tx = tx]() mutable {
    for (std::uint64_t i = 0; i < k_items; ++i) {
      while (true) {
        // A failed try_send is retried unless the error is closed. Without that distinction the
        // thread would spin forever once the receiver has closed.
        const auto sent = tx.try_send((k_producers << 32) | i);
        if (sent) {
          break;
        }
        if (sent.error() == errc::closed) {
          return;
        }
        std::this_thread::yield();
      }
    }
  });
  tx.reset();
  capture.join();
  io.join();
  EXPECT_TRUE(in_order);
  // After close() the receiver takes nothing more, even if items were still queued, so the count
  // stops at exactly 500.
  EXPECT_EQ(received, 500u);
  // With 500 items received and a ring of 4, no producer can get all its 20000 through, so each of
  // the three must meet the refusal.
  EXPECT_EQ(refused.load(), k_producers);
  for (auto& p : producers) {
    EXPECT_TRUE(p.is_finished());
  }
}

// Wake-ups from another thread race with items from tasks: the receiver, waiting on its channel
// alone, gets every item once and in order, and no wake-up is lost between its look at the
// channel and its parking: each round waits for the previous wake-up to be seen.
TEST(RuntimeStressTest, MpscWakeUpsFromThreadsLoseNoItemAndNoWakeUp) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc_channel<std::uint64_t>::create(4);
  constexpr std::uint64_t k_items = 20000;
  constexpr int k_rounds = 2000;
  // A generous bound for one wake-up to be seen; a lost one is never seen.
  constexpr auto k_round_limit = 10s;
  std::atomic<int> wakes_seen{0};
  auto producer = spawn(ctx, [tx = tx]() mutable -> asio::awaitable<void> {
    for (std::uint64_t i = 0; i < k_items; ++i) {
      EXPECT_TRUE((co_await tx.send(i)).has_value());
    }
  });
  std::uint64_t next = 0;
  bool in_order = true;
  auto consumer = spawn(ctx, [&, &rx = rx]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await rx.recv_or_wake();
      // A wake-up is handled before the item is looked at. A result with neither a wake-up nor an
      // item means that the channel has ended.
      if (got.woken) {
        wakes_seen.fetch_add(1);
        continue;
      }
      if (!got.item) {
        co_return;
      }
      in_order = in_order && *got.item == next;
      ++next;
    }
  });
  std::thread runner([&] { run_on_threads(ctx, k_threads); });
  int rounds_seen = 0;
  // One wake-up is in flight at a time. Several at once might be seen as one, and the count could
  // then not tell a merged wake-up from a lost one.
  for (auto waker = rx.make_waker(); rounds_seen < k_rounds; ++rounds_seen) {
    waker.wake();
    const auto limit = std::chrono::steady_clock::now() + k_round_limit;
    // Round 0 waits until wakes_seen reaches 1, round 1 until it reaches 2, and so on, or until
    // the time limit.
    while (wakes_seen.load() <= rounds_seen && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    // Leaves rounds_seen short of k_rounds, which fails the check below, but the sender is still
    // dropped and the runner joined, so the test ends.
    if (wakes_seen.load() <= rounds_seen) {
      break;
    }
  }
  // The last sender goes only now, so the receiver waits for every round.
  tx.reset();
  runner.join();
  EXPECT_EQ(rounds_seen, k_rounds) << "a wake-up was lost";
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, k_items);
  EXPECT_TRUE(consumer.is_finished());
}

TEST(RuntimeStress, BroadcastReceiversSeeIncreasingItemsAndAccountForLag) {
  asio::io_context ctx;
  // The ring is tiny next to the 20000 items, so a slow receiver falls behind and the lag path
  // gets used.
  auto [tx, rx0] = broadcast<std::uint64_t>::create(64);
  constexpr int k_receivers = 4;
  constexpr std::uint64_t k_items = 20000;
  std::vector<broadcast<std::uint64_t>::receiver> rxs;
  rxs.push_back(std::move(rx0));
  for (int r = 1; r < k_receivers; ++r) {
    // All receivers subscribe before the first send. One that joined later would miss items
    // without a lag report, and its sum would fall short of k_items.
    rxs.push_back(tx.subscribe());
  }
  struct tally {
    std::uint64_t received = 0, skipped = 0;
    bool increasing = true, closed = false;
  };
  std::vector<tally> tallies(k_receivers);
  std::vector<join_handle<void>> readers;
  for (int r = 0; r < k_receivers; ++r) {
    // Both vectors have their final size by now, so these references stay valid while the readers
    // run.
    readers.push_back(spawn(ctx, [&rx = rxs[r], &t = tallies[r]]() -> asio::awaitable<void> {
      std::optional<std::uint64_t> last;
      for (;;) {
        auto res = co_await rx.recv();
        if (res) {
          // Strictly greater: gaps are allowed because a lagging receiver skips items, but a
          // repeat or a step back is not.
          t.increasing = t.increasing && (!last || *res > *last);
          last = *res;
          ++t.received;
        } else if (res.error().is_lagged()) {
          // Skipped items are added up so that none goes missing unnoticed: 19000 received and
          // 1000 skipped still make 20000.
          t.skipped += res.error().skipped();
        } else {
          t.closed = true;
          co_return;
        }
      }
    }));
  }
  std::thread threads_owner([&] { run_on_threads(ctx, k_threads); });
  // The sender is a plain thread, as the capture side would be.
  for (std::uint64_t i = 0; i < k_items; ++i) {
    tx.send(i);
    if (i % 512 == 0) {
      std::this_thread::yield();
    }
  }
  tx.reset();
  threads_owner.join();
  for (const auto& t : tallies) {
    EXPECT_TRUE(t.increasing);
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(t.received + t.skipped, k_items);
  }
}

// The audio router's pattern: capture threads push under a short lock and notify_one; close
// notifies all; the consumer registers, checks under the lock, then waits.
TEST(RuntimeStress, NotifyRegisterCheckWaitLosesNoWakeUp) {
  asio::io_context ctx;
  notify n;
  std::mutex mu;
  std::deque<int> queue;
  bool closed = false;
  constexpr int k_per_thread = 20000;
  int consumed = 0;

  auto consumer = spawn(ctx, [&]() -> asio::awaitable<void> {
    for (;;) {
      // Registering comes before the look at the queue. An item pushed after the look then
      // notifies a wait that already exists; the other way round, the consumer could go to sleep
      // with an item queued.
      auto reg = n.register_wait();
      {
        std::lock_guard lk(mu);
        if (!queue.empty()) {
          queue.pop_front();
          ++consumed;
          continue;
        }
        // Looked at only when the queue is empty, so items pushed before the close are still
        // consumed.
        if (closed) {
          co_return;
        }
      }
      // The lock is released by now. The coroutine may resume on another thread, and a std::mutex
      // must be unlocked by the thread that locked it.
      co_await reg.wait();
    }
  });
  std::thread io([&] { run_on_threads(ctx, k_threads); });
  std::vector<std::thread> capture;
  for (int c = 0; c < 2; ++c) {
    capture.emplace_back([&] {
      for (int i = 0; i < k_per_thread; ++i) {
        {
          std::lock_guard lk(mu);
          queue.push_back(i);
        }
        // Comes after the push, so a woken consumer finds the item, and outside the lock, so it
        // does not wake only to block on the mutex.
        n.notify_one();
      }
    });
  }
  for (auto& t : capture) {
    t.join();
  }
  {
    std::lock_guard lk(mu);
    // Set once the capture threads are joined, so no push can follow it, and before the
    // notification, so the woken consumer sees it.
    closed = true;
  }
  n.notify_waiters();
  io.join();
  EXPECT_EQ(consumed, 2 * k_per_thread);
}

TEST(RuntimeStress, SpawnAbortAndJoinFromManyThreads) {
  asio::io_context ctx;
  notify never;
  constexpr int k_tasks = 400;
  std::vector<join_handle<int>> tasks;
  for (int i = 0; i < k_tasks; ++i) {
    tasks.push_back(spawn(ctx, [&, i]() -> asio::awaitable<int> {
      if (i % 2 == 0) {
        co_await never.notified();  // ends only by abort
      }
      co_await yield();
      co_return i;
    }));
  }
  std::atomic<int> returned{0}, cancelled{0}, other{0};
  std::vector<join_handle<void>> joiners;
  for (int i = 0; i < k_tasks; ++i) {
    joiners.push_back(spawn(ctx, [&, i]() -> asio::awaitable<void> {
      auto out = co_await tasks[i].join();
      // The value is compared with i as well, so a joiner that got another task's outcome would
      // land in other.
      if (out.returned() && out.value() == i) {
        ++returned;
      } else if (out.cancelled()) {
        ++cancelled;
      } else {
        ++other;
      }
    }));
  }
  std::thread io([&] { run_on_threads(ctx, k_threads); });
  std::vector<std::thread> aborters;
  for (int a = 0; a < 2; ++a) {
    aborters.emplace_back([&, a] {
      // The first thread aborts 0, 4, 8 and so on, the second 2, 6, 10, so together they hit each
      // even task once.
      for (int i = a * 2; i < k_tasks; i += 4) {
        tasks[i].abort();
      }
    });
  }
  for (auto& t : aborters) {
    t.join();
  }
  io.join();
  // The 200 odd tasks return and the 200 even ones are cancelled, whether the abort came before
  // their first run or during the wait.
  EXPECT_EQ(returned.load(), k_tasks / 2);
  EXPECT_EQ(cancelled.load(), k_tasks / 2);
  EXPECT_EQ(other.load(), 0);
}

TEST(RuntimeStress, DeadlinesOnAManualClockAdvancedFromAnotherThread) {
  asio::io_context ctx;
  manual_clock clk;
  constexpr int k_calls = 200;
  std::atomic<int> in_time{0}, timed_out{0};
  std::vector<join_handle<void>> callers;
  for (int i = 0; i < k_calls; ++i) {
    callers.push_back(spawn(ctx, [&, i]() -> asio::awaitable<void> {
      // Odd calls need 1 s and get 5 s; even ones need 10 s and get 5 s.
      const auto need = i % 2 ? 1s : 10s;
      auto r = co_await with_deadline(clk, 5s, [&clk, need]() -> asio::awaitable<int> {
        co_await clk.sleep_for(need);
        co_return 1;
      });
      (r ? in_time : timed_out).fetch_add(1);
    }));
  }
  std::thread io([&] { run_on_threads(ctx, k_threads); });
  // Each call sleeps twice (its op and its deadline) before time moves.
  const auto wait_for = [](auto done) {
    // Bounded at 20000 pauses of 1 ms, so a condition that is not met lets the test go on to its
    // checks.
    for (int i = 0; i < 20000 && !done(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
  };
  // All 400 sleeps must be registered first. A call that began after the first advance would have
  // its deadline at 6 s, but the clock stops at 5 s, and io.join() would hang.
  wait_for([&] { return clk.sleeper_count() == 2 * k_calls; });
  clk.advance(1s);
  // The odd calls must have finished before the clock reaches 5 s, or their results would race
  // their own deadlines.
  wait_for([&] { return in_time.load() == k_calls / 2; });
  // Takes the clock to 5 s: the deadlines of the even calls expire while their work still needs 10
  // s.
  clk.advance(4s);
  io.join();
  EXPECT_EQ(in_time.load(), k_calls / 2);
  EXPECT_EQ(timed_out.load(), k_calls / 2);
}

TEST(RuntimeStress, WatchReceiversSeeValuesInOrderAndTheLastOne) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>::create(0);
  constexpr int k_last = 20000;
  constexpr int k_receivers = 4;
  // Each copy keeps its own seen mark, so one reader taking a value does not hide it from the
  // others.
  std::vector<watch<int>::receiver> rxs(k_receivers, rx);
  std::vector<int> last_seen(k_receivers, -1);
  // char and not bool, because vector<bool> packs its flags into shared words, and readers on
  // different threads would race when writing neighbouring ones.
  std::vector<char> increasing(k_receivers, 1);
  std::vector<join_handle<void>> readers;
  for (int r = 0; r < k_receivers; ++r) {
    readers.push_back(spawn(ctx, [&, r]() -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await rxs[r].changed();
        if (!v) {
          co_return;
        }
        increasing[r] = static_cast<char>(increasing[r] && *v > last_seen[r]);
        last_seen[r] = *v;
      }
    }));
  }
  std::thread io([&] { run_on_threads(ctx, k_threads); });
  for (int i = 1; i <= k_last; ++i) {
    tx.send(i);
  }
  // Follows the last send at once, so a reader may find the value and the close together; it must
  // get 20000 before it gets the error.
  tx.reset();
  io.join();
  for (int r = 0; r < k_receivers; ++r) {
    EXPECT_TRUE(increasing[r]);
    EXPECT_EQ(last_seen[r], k_last);
  }
}

TEST(RuntimeStress, RunBlockingFromManyTasks) {
  asio::io_context ctx;
  std::atomic<int> sum{0};
  std::vector<join_handle<void>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(spawn(ctx, [&, i]() -> asio::awaitable<void> {
      const int v = co_await run_blocking([i] { return i; });
      sum.fetch_add(v);
    }));
  }
  run_on_threads(ctx, k_threads);
  // The sum of 0 to 199, which is 19900; a result lost or delivered twice would change it.
  EXPECT_EQ(sum.load(), 199 * 200 / 2);
}

}  // namespace
}  // namespace quillora::runtime
