// Throughput of the kit's channels, with Asio's experimental concurrent_channel measured in the
// same run as the reference. Everything runs on one io_context with four worker threads, as in
// the application.
//
// - mpsc/P: P producer tasks send k_items in total into one bounded channel; one consumer task
//   receives them all. Reference: the same with concurrent_channel.
// - broadcast/R: one producer task sends k_items; R receiver tasks each receive every item. The
//   producer keeps at most half the ring ahead of the slowest receiver, so nothing is lost to
//   lag and every receiver really gets every item (the "lagged" counter shows it stays 0).
//   Reference: the producer sends every item into R concurrent_channels, one per receiver.
// items_per_second counts items sent; each of the R receivers gets all of them. The kit's tasks
// run through runtime::spawn (a strand each), as the application runs them; the reference
// coroutines are plain co_spawn on the io_context, since concurrent_channel is thread-safe.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

void bench_mpsc(benchmark::State& state) {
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
        rt::spawn(ex, [tx, producers]() mutable -> asio::awaitable<void> {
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
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_items));
}

void bench_mpsc_reference(benchmark::State& state) {
  const auto producers = static_cast<std::uint64_t>(state.range(0));
  const auto ex = pool().executor();
  for (auto _ : state) {
    std::latch done(1);
    auto ch = std::make_shared<ref_channel>(ex, k_mpsc_capacity);
    asio::co_spawn(
        ex,
        [&, ch]() -> asio::awaitable<void> {
          for (std::uint64_t n = 0; n < k_items; ++n) {
            benchmark::DoNotOptimize(co_await ch->async_receive(asio::use_awaitable));
          }
          done.count_down();
        },
        asio::detached);
    for (std::uint64_t p = 0; p < producers; ++p) {
      asio::co_spawn(
          ex,
          [ch, producers]() -> asio::awaitable<void> {
            for (std::uint64_t i = 0; i < k_items / producers; ++i) {
              co_await ch->async_send(boost::system::error_code{}, i, asio::use_awaitable);
            }
          },
          asio::detached);
    }
    done.wait();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_items));
}

void bench_broadcast(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  const auto ex = pool().executor();
  std::uint64_t lagged = 0;
  for (auto _ : state) {
    std::latch done(static_cast<std::ptrdiff_t>(receivers));
    std::vector<std::atomic<std::uint64_t>> progress(receivers);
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
              progress[r].store(++n, std::memory_order_release);
              if (n % (k_ring / 4) == 0) {
                caught_up.notify_one();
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
            m = std::min(m, p.load(std::memory_order_acquire));
          }
          return m;
        };
        for (std::uint64_t i = 0; i < k_items; ++i) {
          while (i - slowest() >= k_ring / 2) {
            auto reg = caught_up.register_wait();
            if (i - slowest() < k_ring / 2) {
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
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_items));
  state.counters["lagged"] = static_cast<double>(lagged);
}

void bench_broadcast_reference(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  const auto ex = pool().executor();
  for (auto _ : state) {
    std::latch done(static_cast<std::ptrdiff_t>(receivers));
    auto chs = std::make_shared<std::vector<std::unique_ptr<ref_channel>>>();
    for (std::size_t r = 0; r < receivers; ++r) {
      chs->push_back(std::make_unique<ref_channel>(ex, k_ring / 2));
    }
    for (std::size_t r = 0; r < receivers; ++r) {
      asio::co_spawn(
          ex,
          [&, chs, r]() -> asio::awaitable<void> {
            for (std::uint64_t n = 0; n < k_items; ++n) {
              benchmark::DoNotOptimize(co_await (*chs)[r]->async_receive(asio::use_awaitable));
            }
            done.count_down();
          },
          asio::detached);
    }
    asio::co_spawn(
        ex,
        [chs]() -> asio::awaitable<void> {
          for (std::uint64_t i = 0; i < k_items; ++i) {
            for (auto& ch : *chs) {
              co_await ch->async_send(boost::system::error_code{}, i, asio::use_awaitable);
            }
          }
        },
        asio::detached);
    done.wait();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_items));
}

}  // namespace

BENCHMARK(bench_mpsc)
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bench_mpsc_reference)
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bench_broadcast)
    ->ArgName("receivers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bench_broadcast_reference)
    ->ArgName("receivers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
