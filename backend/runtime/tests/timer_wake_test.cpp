#include "backend/runtime/clock.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "backend/runtime/spawn.hpp"
#include "backend/runtime/worker_pool.hpp"

// How many threads of the program's pool one expiry of a real-clock sleep wakes. Periodic work at
// rest (a bridge that compares a state every 250 ms) pays this at every period, so it must not
// grow with the pool. An idle worker sleeps in the kernel, and each time it is woken it later
// sleeps again: a voluntary context switch of that thread, which the kernel counts per thread.
// The count needs no timing; the sleeps are short only to keep the test quick.
namespace quillora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The kernel's ids of the pool's workers: one handler per worker, each held until all have
// started, so that no worker runs two of them. The handlers share the latch: one may still be in
// its wait when this returns.
std::set<int> worker_ids(worker_pool& pool, unsigned threads) {
  struct rendezvous {
    explicit rendezvous(unsigned n) : all_in(n) {}
    std::latch all_in;
    std::mutex mutex;
    std::set<int> ids;  // guarded by mutex
  };
  auto shared = std::make_shared<rendezvous>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(pool.executor(), [shared] {
      {
        std::lock_guard lock(shared->mutex);
        shared->ids.insert(static_cast<int>(gettid()));
      }
      shared->all_in.arrive_and_wait();
    });
  }
  shared->all_in.wait();
  std::lock_guard lock(shared->mutex);
  return shared->ids;
}

long voluntary_switches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  constexpr std::string_view k_key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(k_key))
      return std::atol(line.c_str() + k_key.size());
  }
  return 0;
}

// The thread that reaped the expiry runs the sleeper on; while it does, the io_context hands the
// wait for the next event to one idle worker (its reactor must stay watched). That is two. The
// third allows for the scheduler's lock, which now and then puts a thread to sleep while another
// holds it. A sleeper resumed through its strand's queue instead hops from worker to worker:
// about four and a half wake-ups per expiry from four workers on.
constexpr double k_most_wakeups_per_expiry = 3.0;

TEST(TimerWake, AnExpiryWakesAtMostTwoWorkersWhateverThePoolSize) {
  constexpr int k_expiries = 40;
  for (const unsigned threads : {2u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    worker_pool pool(threads, {});
    const auto workers = worker_ids(pool, threads);
    ASSERT_EQ(workers.size(), threads);

    std::promise<long> woken;
    auto task = spawn(pool.executor(), [&]() -> asio::awaitable<void> {
      auto& clk = default_clock();
      // The pool's start-up is over once one sleep has passed; the count starts with all the
      // other workers parked.
      co_await clk.sleep_for(2ms);
      std::map<int, long> start;
      for (const int tid : workers)
        start[tid] = voluntary_switches(tid);
      for (int i = 0; i < k_expiries; ++i)
        co_await clk.sleep_for(2ms);
      long total = 0;
      for (const int tid : workers)
        total += voluntary_switches(tid) - start[tid];
      woken.set_value(total);
    });
    const double per_expiry = static_cast<double>(woken.get_future().get()) / k_expiries;
    std::printf("[figure] %u workers: %.2f worker wake-ups per expiry of a sleep\n", threads,
                per_expiry);
    EXPECT_LE(per_expiry, k_most_wakeups_per_expiry);
    pool.stop();
  }
}

}  // namespace
}  // namespace quillora::runtime
