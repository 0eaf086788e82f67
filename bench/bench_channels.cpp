// Throughput of the kit's channels against Asio's experimental concurrent_channel, measured in the
// same run. Both sides do the same work on the same threads: one io_context with four worker
// threads, as in the application; every task, ours and the reference's, runs through
// runtime::spawn (a strand each); the capacities are the same.
//
// - mpsc/P: P producer tasks send k_items in total into one bounded channel of k_mpsc_capacity;
//   one consumer task receives them all.
// - broadcast/R: one producer task sends k_items; R receiver tasks each receive every item. Our
//   broadcast ring never blocks its sender, so the producer keeps at most half the ring ahead
//   of the slowest receiver (the "lagged" counter shows nothing is lost). The reference sends
//   every item into R concurrent_channels of half the ring each, one per receiver, whose own
//   bounds hold the producer back the same way.
// - channel_floor: the k_items values copied into a buffer allocated once, on one thread: what
//   moving the data costs without any hand-over.
//
// The reference is used as a user would use it: try_send() and try_receive() first, and only
// when they fail the awaiting async_send() and async_receive(), so that it pays Asio's posted
// completion only when it really waits, as our channels do. The wake-up pattern is then the
// same on both sides: a receiver that found nothing waits and is woken by the next send; a
// sender that found no room waits and is woken when a place is handed to it. How a wake-up is
// delivered is each channel's own: concurrent_channel posts its completion (to a sleeping
// thread, when one sleeps); ours resumes the woken end as the waker's continuation (see
// mpsc_channel.hpp).
//
// items_per_second counts items sent; each of the R receivers gets all of them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/runtime/broadcast.hpp"
#include "backend/runtime/mpsc_channel.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/runtime/spawn.hpp"
#include "testing/io_thread_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = quillora::runtime;

constexpr std::uint64_t k_items = 1 << 16;
constexpr std::size_t k_mpsc_capacity = 256;
constexpr std::size_t k_ring = 1024;
constexpr unsigned k_io_threads = 4;

using ref_channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;

// One io_context on four threads for the whole run.
quillora::testing::io_thread_pool& pool() {
  static quillora::testing::io_thread_pool p(k_io_threads);
  return p;
}

void set_items(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_items));
}

// The reference's try_receive() hands the value to a callback at once, or reports that there was
// none; the loops below await async_receive() only then (and async_send() only when try_send()
// found no room), written out in place as a user would, without an extra coroutine per item.
struct take_value {
  std::uint64_t* out;
  void operator()(boost::system::error_code, std::uint64_t v) const { *out = v; }
};

void bm_channel_floor(benchmark::State& state) {
  std::vector<std::uint64_t> buffer(k_items);
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < k_items; ++i) {
      buffer[i] = i;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  set_items(state);
}

void bm_mpsc(benchmark::State& state) {
  const auto producers = static_cast<std::uint64_t>(state.range(0));
  const auto ex = pool().executor();
  for (auto _ : state) {
    std::latch done(1);
    std::uint64_t received = 0;
    {
      auto [tx, rx] = rt::mpsc_channel<std::uint64_t>::create(k_mpsc_capacity);
      rt::spawn(ex, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) {
          benchmark::DoNotOptimize(*v);
          ++received;
        }
        done.count_down();
      });
      for (std::uint64_t p = 0; p < producers; ++p) {
        rt::spawn(ex, [tx = tx, producers]() mutable -> asio::awaitable<void> {
          for (std::uint64_t i = 0; i < k_items / producers; ++i) {
            co_await tx.send(i);
          }
        });
      }
    }  // the original sender goes; the channel ends when the producers are done
    done.wait();
    if (received != k_items) {
      state.SkipWithError("mpsc lost items");
    }
  }
  set_items(state);
}

void bm_mpsc_reference(benchmark::State& state) {
  const auto producers = static_cast<std::uint64_t>(state.range(0));
  const auto ex = pool().executor();
  for (auto _ : state) {
    std::latch done(1);
    auto ch = std::make_shared<ref_channel>(ex, k_mpsc_capacity);
    rt::spawn(ex, [&, ch]() -> asio::awaitable<void> {
      for (std::uint64_t n = 0; n < k_items; ++n) {
        std::uint64_t v = 0;
        if (!ch->try_receive(take_value{&v})) {
          v = co_await ch->async_receive(asio::use_awaitable);
        }
        benchmark::DoNotOptimize(v);
      }
      done.count_down();
    });
    for (std::uint64_t p = 0; p < producers; ++p) {
      rt::spawn(ex, [ch, producers]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < k_items / producers; ++i) {
          if (!ch->try_send(boost::system::error_code{}, i)) {
            co_await ch->async_send(boost::system::error_code{}, i, asio::use_awaitable);
          }
        }
      });
    }
    done.wait();
  }
  set_items(state);
}

// A receiver's count of items taken, published every k_progress_step items, on a line of its own
// so that the receivers do not slow each other (or the producer) down through false sharing.
struct alignas(64) receiver_progress {
  std::atomic<std::uint64_t> taken{0};
};
constexpr std::uint64_t k_progress_step = 64;

void bm_broadcast(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  const auto ex = pool().executor();
  std::uint64_t lagged = 0;
  for (auto _ : state) {
    std::latch done(static_cast<std::ptrdiff_t>(receivers));
    std::vector<receiver_progress> progress(receivers);
    std::atomic<std::uint64_t> lag{0};
    rt::notify caught_up;
    {
      auto [tx, rx0] = rt::broadcast<std::uint64_t>::create(k_ring);
      std::vector<rt::broadcast<std::uint64_t>::receiver> rxs;
      rxs.push_back(std::move(rx0));
      for (std::size_t r = 1; r < receivers; ++r) {
        rxs.push_back(tx.subscribe());
      }
      for (std::size_t r = 0; r < receivers; ++r) {
        rt::spawn(ex, [&, r, rx = std::move(rxs[r])]() mutable -> asio::awaitable<void> {
          std::uint64_t n = 0;
          for (;;) {
            auto v = co_await rx.recv();
            if (v) {
              benchmark::DoNotOptimize(*v);
              if (++n % k_progress_step == 0) {
                progress[r].taken.store(n, std::memory_order_release);
                if (n % (k_ring / 4) == 0) {
                  caught_up.notify_one();
                }
              }
            } else if (v.error().is_lagged()) {
              lag += v.error().skipped();
            } else {
              break;
            }
          }
          done.count_down();
        });
      }
      rt::spawn(ex, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        const auto slowest = [&] {
          std::uint64_t m = UINT64_MAX;
          for (auto& p : progress) {
            m = std::min(m, p.taken.load(std::memory_order_acquire));
          }
          return m;
        };
        std::uint64_t floor = 0;  // a past value of slowest(), enough while far from the limit
        for (std::uint64_t i = 0; i < k_items; ++i) {
          while (i - floor >= k_ring / 2) {
            auto reg = caught_up.register_wait();
            floor = slowest();
            if (i - floor < k_ring / 2) {
              break;
            }
            co_await reg.wait();
          }
          tx.send(i);
        }
        tx.reset();  // closes the channel for the receivers
      });
    }
    done.wait();
    lagged += lag.load();
  }
  set_items(state);
  state.counters["lagged"] = static_cast<double>(lagged);
}

void bm_broadcast_reference(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  const auto ex = pool().executor();
  for (auto _ : state) {
    std::latch done(static_cast<std::ptrdiff_t>(receivers));
    auto chs = std::make_shared<std::vector<std::unique_ptr<ref_channel>>>();
    for (std::size_t r = 0; r < receivers; ++r) {
      chs->push_back(std::make_unique<ref_channel>(ex, k_ring / 2));
    }
    for (std::size_t r = 0; r < receivers; ++r) {
      rt::spawn(ex, [&, chs, r]() -> asio::awaitable<void> {
        ref_channel& ch = *(*chs)[r];
        for (std::uint64_t n = 0; n < k_items; ++n) {
          std::uint64_t v = 0;
          if (!ch.try_receive(take_value{&v})) {
            v = co_await ch.async_receive(asio::use_awaitable);
          }
          benchmark::DoNotOptimize(v);
        }
        done.count_down();
      });
    }
    rt::spawn(ex, [chs]() -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < k_items; ++i) {
        for (auto& ch : *chs) {
          if (!ch->try_send(boost::system::error_code{}, i)) {
            co_await ch->async_send(boost::system::error_code{}, i, asio::use_awaitable);
          }
        }
      }
    });
    done.wait();
  }
  set_items(state);
}

}  // namespace

BENCHMARK(bm_channel_floor);
BENCHMARK(bm_mpsc)
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_mpsc_reference)
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_broadcast)
    ->ArgName("receivers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_broadcast_reference)
    ->ArgName("receivers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
