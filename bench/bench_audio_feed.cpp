// The audio feed's path from a router push (on a capture thread) to the frame handed to the
// transport (on the run-time's thread), with one input and with two inputs mixed, beside a floor:
// the same two-thread hand-off of the same 320 bytes (10 ms at 16 kHz) through one flag into a
// buffer allocated once. Pushes come every 10 ms, as capture delivers them, so the mixer sees
// real arrival times; with two inputs the system chunk comes first and the microphone chunk for
// the same moment completes it, so the figure is the time from that second push to the frame:
// what the client adds beyond the mixing hold. Counters p50_us and p99_us; goal p99 under 1 ms.
//
// In-process only: the transport records the moment it is handed each frame (the provider
// connection's own write is measured by the transport's suites).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/audio/router.hpp"
#include "backend/credentials/secret_string.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/stt/audio_feed.hpp"
#include "backend/stt/manager.hpp"

namespace {

using namespace quillora;
using boost::asio::awaitable;
using steady = std::chrono::steady_clock;
using void_result = boost::system::result<void, error::AppError>;

constexpr std::size_t k_bench_chunk_bytes = 320;
constexpr auto k_bench_period = std::chrono::milliseconds(10);

class stamping_transport final : public stt::SttTransport {
 public:
  awaitable<void_result> send_audio(std::vector<std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    m_last.store(steady::now().time_since_epoch().count(), std::memory_order_release);
    m_frames.fetch_add(1, std::memory_order_acq_rel);
    co_return void_result();
  }
  awaitable<void_result> finalize() override { co_return void_result(); }
  awaitable<void_result> keepalive() override { co_return void_result(); }
  awaitable<void_result> close() override { co_return void_result(); }
  awaitable<std::optional<stt::SttTransportEvent>> next_event() override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    steady::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  }

  std::atomic<std::size_t> m_frames{0};
  std::atomic<steady::rep> m_last{0};
};

class ready_connector final : public stt::SttConnector {
 public:
  explicit ready_connector(std::shared_ptr<stamping_transport> t) : m_transport(std::move(t)) {}
  awaitable<boost::system::result<std::shared_ptr<stt::SttTransport>, error::AppError>> connect(
      const stt::TempKey&, const stt::SessionSettings&, std::uint32_t) override {
    co_return std::shared_ptr<stt::SttTransport>(m_transport);
  }

 private:
  std::shared_ptr<stamping_transport> m_transport;
};

void bench_report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty())
    return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void bm_feed(benchmark::State& state) {
  const bool two_inputs = state.range(0) == 2;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto transport = std::make_shared<stamping_transport>();
  auto clock = std::make_shared<runtime::real_clock>();
  auto manager = stt::SttManager::create(io.get_executor(),
                                         std::make_shared<ready_connector>(transport), clock);
  audio::AudioRouter router(128);
  std::thread runner([&] { io.run(); });

  std::atomic<bool> connected{false};
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        stt::SessionSettings settings;
        settings.lang_a = "en";
        // Named first: g++ 12 mishandles a braced temporary in a co_await's arguments.
        stt::TempKey key{credentials::secret_string("bench-key"), stt::utc_time{}};
        (void)co_await stt::stt_keyed_start_task(manager, settings, std::move(key));
        (void)co_await manager->ensure_connected(16000);
        connected = true;
      },
      boost::asio::detached);
  while (!connected)
    std::this_thread::yield();
  boost::asio::co_spawn(io, stt::audio_router_task(router, manager, clock), boost::asio::detached);

  std::vector<double> micros;
  auto next = steady::now();
  for (auto _ : state) {
    next += k_bench_period;
    std::this_thread::sleep_until(next);
    const std::size_t before = transport->m_frames.load(std::memory_order_acquire);
    if (two_inputs)
      router.push(audio::InputKind::system, 16000, std::vector<std::uint8_t>(k_bench_chunk_bytes));
    const auto pushed = steady::now();
    router.push(audio::InputKind::microphone, 16000,
                std::vector<std::uint8_t>(k_bench_chunk_bytes));
    while (transport->m_frames.load(std::memory_order_acquire) == before)
      std::this_thread::yield();
    const auto written = steady::time_point(steady::duration(transport->m_last.load()));
    micros.push_back(std::chrono::duration<double, std::micro>(written - pushed).count());
  }
  router.close();
  work.reset();
  io.stop();
  runner.join();
  bench_report(state, micros);
}
BENCHMARK(bm_feed)->Arg(1)->Arg(2)->Iterations(500)->UseRealTime();

// Floor: one flag from the pushing thread to a spinning consumer that copies the bytes into a
// buffer allocated once and stamps the moment.
void bm_feed_floor(benchmark::State& state) {
  std::vector<std::uint8_t> source(k_bench_chunk_bytes), sink(k_bench_chunk_bytes);
  std::atomic<std::size_t> handed{0}, taken{0};
  std::atomic<steady::rep> stamp{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    std::size_t seen = 0;
    while (!stop.load(std::memory_order_acquire)) {
      if (handed.load(std::memory_order_acquire) == seen) {
        std::this_thread::yield();
        continue;
      }
      ++seen;
      std::copy(source.begin(), source.end(), sink.begin());
      benchmark::DoNotOptimize(sink.data());
      stamp.store(steady::now().time_since_epoch().count(), std::memory_order_release);
      taken.store(seen, std::memory_order_release);
    }
  });
  std::vector<double> micros;
  auto next = steady::now();
  std::size_t count = 0;
  for (auto _ : state) {
    next += k_bench_period;
    std::this_thread::sleep_until(next);
    const auto pushed = steady::now();
    handed.store(++count, std::memory_order_release);
    while (taken.load(std::memory_order_acquire) != count)
      std::this_thread::yield();
    micros.push_back(std::chrono::duration<double, std::micro>(
                         steady::time_point(steady::duration(stamp.load())) - pushed)
                         .count());
  }
  stop = true;
  consumer.join();
  bench_report(state, micros);
}
BENCHMARK(bm_feed_floor)->Iterations(500)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
