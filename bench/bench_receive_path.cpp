// The receive path of one provider result against the plain Boost.JSON DOM parse of the same
// bytes. The path: the strict provider-message reader, transcript assembly, subtitle lines, the
// throttle and the broadcast to one subscriber, who takes every event (copies out of the ring),
// exactly as the receive task runs it (`stt_receive_result`). The result is a typical two-way
// result of 20 tokens (12 transcript tokens with timing and confidence, 8 translated ones) that
// closes its segment, so every result yields its partial and final items and the state stays the
// same size from one result to the next. Goal: at most three times the DOM parse.
//
// Both run on one thread. The path's coroutines run on a single-threaded io_context driven by
// the benchmark thread; its virtual clock moves 250 ms between results, as a speaking user's
// results come, so the throttle's flush tasks (one per result: its translation partial lands
// inside the window of its transcript partial) wake and end between two results. Their spawn is
// part of the path; the yield that lets them run is the only bookkeeping inside the loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "backend/stt/manager.hpp"
#include "backend/stt/soniox_protocol.hpp"
#include "backend/stt/stt_errors.hpp"
#include "bench/typical_result.hpp"

namespace {

using namespace quillora;
using boost::asio::awaitable;

const std::string k_message = quillora::bench::typical_result(true, true);

// Steady time moves only when the benchmark says; wall time stands still, so every segment opens
// at the same millisecond and the results share one subtitle line. A sleep yields until its
// deadline has come.
class stepped_clock final : public runtime::clock {
 public:
  steady_time steady_now() const override { return steady_time(duration(m_ticks.load())); }
  system_time system_now() const override { return system_time(std::chrono::hours(480000)); }
  awaitable<void> sleep_until(steady_time deadline) override {
    const auto executor = co_await boost::asio::this_coro::executor;
    do {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    } while (steady_now() < deadline);
  }
  void step(duration d) { m_ticks.fetch_add(d.count()); }

 private:
  std::atomic<duration::rep> m_ticks{std::chrono::hours(1).count()};
};

class no_connector final : public stt::SttConnector {
 public:
  awaitable<boost::system::result<std::shared_ptr<stt::SttTransport>, error::AppError>> connect(
      const stt::TempKey&, const stt::SessionSettings&, std::uint32_t) override {
    co_return stt::stt_connect_failed("not in this benchmark");
  }
};

awaitable<std::size_t> one_result(stt::SttManager& manager,
                                  runtime::broadcast<stt::SttEvent>::receiver& events,
                                  std::size_t expected) {
  auto parsed = stt::parse_soniox_message(k_message);
  if (!parsed) {
    co_return 0;
  }
  co_await stt::stt_receive_result(manager, manager.connection_generation(), std::move(*parsed));
  std::size_t taken = 0;
  if (expected == 0) {
    // Counting run: everything the result yields, up to a marker.
    manager.publish(stt::SttEvent{stt::SttEvent::Connection{}});
    for (;;) {
      auto event = co_await events.recv();
      if (!event || std::holds_alternative<stt::SttEvent::Connection>(event->value)) {
        co_return taken;
      }
      ++taken;
    }
  }
  for (; taken < expected; ++taken) {
    auto event = co_await events.recv();
    benchmark::DoNotOptimize(event);
  }
  co_return taken;
}

void bm_receive_path(benchmark::State& state) {
  boost::asio::io_context io;
  auto clock = std::make_shared<stepped_clock>();
  auto manager =
      stt::SttManager::create(io.get_executor(), std::make_shared<no_connector>(), clock);
  auto events = manager->subscribe();

  auto body = [&]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::size_t per_result = co_await one_result(*manager, events, 0);
    if (per_result == 0) {
      state.SkipWithError("the result yielded no event");
      co_return;
    }
    for (auto _ : state) {
      clock->step(std::chrono::milliseconds(250));
      co_await boost::asio::post(executor, boost::asio::use_awaitable);  // due flush tasks run
      co_await one_result(*manager, events, per_result);
    }
    state.counters["events_per_result"] = static_cast<double>(per_result);
    clock->step(std::chrono::hours(1));  // the last flush task's window ends
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_message.size()));
}
BENCHMARK(bm_receive_path);

void bm_boost_json_dom_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = boost::json::parse(k_message);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_message.size()));
}
BENCHMARK(bm_boost_json_dom_parse);

}  // namespace

BENCHMARK_MAIN();
