// The audio feed's whole path on this machine: from an `AudioRouter` push (on a capture thread)
// through the feed task and its mixer, the real `SttManager` and the provider connection
// (`SonioxConnector`, plain ws on loopback) to the moment the fake provider has read the frame
// off its socket; with one input, and with two inputs mixed. Beside it two floors, each sending
// the same 320-byte frames (10 ms at 16 kHz) on a plain Beast WebSocket to the same fake provider,
// stamped in the same place, with no feed in between: written by the pushing thread itself, and
// written by a second thread that the pushing thread wakes, which is the one hand-off from a
// capture thread that the feed's path cannot do without.
//
// Time stamps. Every sample of a timed microphone chunk holds that push's sequence number; the
// system chunk is silence, so a mixed frame carries the microphone's samples unchanged. The
// pushing thread notes the time just before the push; the fake provider's message observer
// stamps each binary message as soon as the WebSocket read has completed, on its server thread,
// and the first message that holds a sequence number gives that push's arrival.
//
// Waiting for the arrival, the pushing thread spins (yielding) on the stamp, in the floor as in
// the feed. Measured on this machine, a pusher that blocks instead, woken by the provider's
// thread, leaves its core idle: the floor's tail gets shorter and the feed's median longer (its
// threads then wake on an idle core), so the comparison would tilt the other way.
//
// The feed runs as the program runs it: a task of `runtime::spawn`, on a strand of its own.
//
// The mixing hold. Pushes come every 10 ms, as capture delivers them. With two inputs the system
// chunk comes first and the microphone's chunk for the same moment completes it: the mixer holds
// the system samples until then and releases the mix on the second push, so the samples measured
// were held for ~0 and the figure is what the client adds beyond the hold. The mixer starts the
// microphone's timeline where the system's chunk ends (their first arrivals lie well within its
// alignment distance), so each pair leaves as one frame; `msgs_per_push` shows it. Were the two
// timelines a few samples apart, each system chunk would release the microphone's trailing
// samples as a frame of their own, which the frame measured would queue behind.
//
// Counters p50_us and p99_us (microseconds); goal p99 under 1 ms. The iteration count is fixed
// (one push per iteration, 10 ms of real time each), and `--benchmark_min_time` does not shorten
// it: it is what CI's quick pass runs, so keep it small.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "backend/audio/router.hpp"
#include "backend/credentials/secret_string.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/stt/audio_feed.hpp"
#include "backend/stt/manager.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "testing/fake_provider.hpp"
#include "testing/io_thread_pool.hpp"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using steady = std::chrono::steady_clock;

constexpr std::size_t k_bench_chunk_bytes = 320;
constexpr auto k_bench_period = 10ms;
constexpr std::int64_t k_bench_pushes = 300;
// Untimed pushes first, so that both inputs' timelines are set up and the mixer holds nothing of
// the first (partly dropped) pair when the timed pushes begin.
constexpr int k_bench_warmup_pushes = 20;
// As many worker threads as the program runs its io_context with.
constexpr unsigned k_bench_io_threads = 4;
// A generous upper bound: a push that has not arrived by then fails the run.
constexpr auto k_bench_arrival_limit = 2s;
constexpr const char* k_bench_path = "/transcribe-websocket";

// When each timed push reached the provider, by sequence number (1 up to the count given).
class arrival_log {
 public:
  explicit arrival_log(std::size_t count) : m_arrivals(count) {}

  // Server thread: stamps every sequence number that `message` holds for the first time.
  void observe(const quillora::testing::ws_received_frame& message) {
    const auto now = steady::now().time_since_epoch().count();
    if (message.kind != quillora::testing::ws_frame_kind::binary)
      return;
    m_messages.fetch_add(1, std::memory_order_relaxed);
    stamp(message.payload, now);
  }

  // Binary messages observed so far.
  [[nodiscard]] std::size_t messages() const { return m_messages.load(std::memory_order_relaxed); }

  // Pushing thread: spins until `sequence` has arrived, or nothing once `limit` has passed.
  [[nodiscard]] std::optional<steady::time_point> wait(std::size_t sequence,
                                                       steady::time_point limit) const {
    const auto& slot = m_arrivals[sequence - 1];
    for (;;) {
      if (const auto stamp = slot.load(std::memory_order_acquire))
        return steady::time_point(steady::duration(stamp));
      if (steady::now() > limit)
        return std::nullopt;
      std::this_thread::yield();
    }
  }

 private:
  void stamp(const std::string& bytes, steady::rep now) {
    std::int32_t previous = -1;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto lo = static_cast<std::uint8_t>(bytes[i]);
      const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
      const std::int32_t value =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
      if (value == previous)
        continue;
      previous = value;
      if (value < 1 || static_cast<std::size_t>(value) > m_arrivals.size())
        continue;
      steady::rep unset = 0;
      m_arrivals[static_cast<std::size_t>(value) - 1].compare_exchange_strong(
          unset, now, std::memory_order_release, std::memory_order_relaxed);
    }
  }

  std::vector<std::atomic<steady::rep>> m_arrivals;  // 0 until stamped
  std::atomic<std::size_t> m_messages{0};
};

// A chunk whose every sample is `sequence` (0: silence).
std::vector<std::uint8_t> bench_chunk(std::size_t sequence) {
  std::vector<std::uint8_t> bytes(k_bench_chunk_bytes);
  const auto value = static_cast<std::uint16_t>(sequence);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xff);
    bytes[i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

quillora::testing::fake_provider_options observed_by(arrival_log& arrivals) {
  quillora::testing::fake_provider_options options;
  options.on_message = [&arrivals](std::size_t,
                                   const quillora::testing::ws_received_frame& message) {
    arrivals.observe(message);
  };
  return options;
}

std::size_t bench_push_count(const benchmark::State& state) {
  // Sequence numbers are samples: they must stay positive 16-bit values.
  return std::min<std::size_t>(static_cast<std::size_t>(state.max_iterations), 32767);
}

// What the timed pushes gave: the time from each push to its arrival, and the binary messages
// that reached the provider meanwhile, which tells how the feed cut the audio into frames (with
// two inputs whose timelines sit a sample apart, the system chunk releases the microphone's
// trailing samples as a frame of their own).
struct timed_run {
  std::vector<double> micros;
  std::size_t messages = 0;
};

// The timed loop of every path: `push(sequence)` hands on the chunk marked `sequence` when its
// period has come and returns the time just before the hand-over (nothing when it could not); the
// wait for the provider's stamp follows.
template <class Push>
timed_run time_pushes(benchmark::State& state, const arrival_log& arrivals, std::size_t pushes,
                      Push push) {
  timed_run out;
  out.micros.reserve(pushes);
  const std::size_t messages_before = arrivals.messages();
  std::size_t sequence = 0;
  for (auto _ : state) {
    if (++sequence > pushes) {
      state.SkipWithError("more iterations than sequence numbers");
      break;
    }
    const std::optional<steady::time_point> pushed = push(sequence);
    const auto arrived =
        pushed ? arrivals.wait(sequence, *pushed + k_bench_arrival_limit) : std::nullopt;
    if (!arrived) {
      state.SkipWithError("a pushed chunk did not reach the provider");
      break;
    }
    out.micros.push_back(std::chrono::duration<double, std::micro>(*arrived - *pushed).count());
  }
  out.messages = arrivals.messages() - messages_before;
  return out;
}

void bench_report(benchmark::State& state, timed_run& run) {
  auto& micros = run.micros;
  if (micros.empty())
    return;
  state.counters["msgs_per_push"] =
      static_cast<double>(run.messages) / static_cast<double>(micros.size());
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

asio::awaitable<stt::stt_outcome> bench_connect(std::shared_ptr<stt::SttManager> manager) {
  stt::SessionSettings settings;
  settings.lang_a = "en";
  // Named first: g++ 12 mishandles a braced temporary in a co_await's arguments.
  stt::TempKey key{credentials::secret_string("temp:bench-key"), {}};
  auto stored = co_await stt::stt_keyed_start_task(manager, settings, std::move(key));
  if (!stored)
    co_return stored;
  co_return co_await manager->ensure_connected(16000);
}

// Whether the task ended by returning.
asio::awaitable<bool> bench_returned(runtime::join_handle<void>& task) {
  co_return (co_await task.join()).returned();
}

void bm_feed_socket(benchmark::State& state) {
  const bool two_inputs = state.range(0) == 2;
  const std::size_t pushes = bench_push_count(state);
  arrival_log arrivals(pushes);
  quillora::testing::fake_provider provider(observed_by(arrivals));
  quillora::testing::io_thread_pool pool(k_bench_io_threads);
  auto clock = std::make_shared<runtime::real_clock>();
  stt::SonioxConnectorOptions options;
  options.url = provider.url(k_bench_path);
  options.clock = clock;
  auto manager = stt::SttManager::create(
      pool.executor(), std::make_shared<stt::SonioxConnector>(std::move(options)), clock);
  if (auto connected =
          quillora::testing::run_awaitable(pool.executor(), bench_connect(manager), 20s);
      !connected) {
    state.SkipWithError(("connecting failed: " + connected.error().code).c_str());
    return;
  }
  audio::AudioRouter router(128);
  auto feed = runtime::spawn(pool.executor(), stt::audio_router_task(router, manager, clock));

  auto next = steady::now();
  const auto push_pair = [&](std::size_t sequence) {
    auto microphone = bench_chunk(sequence);
    next += k_bench_period;
    std::this_thread::sleep_until(next);
    if (two_inputs)
      router.push(audio::InputKind::system, 16000, bench_chunk(0));
    const auto pushed = steady::now();
    router.push(audio::InputKind::microphone, 16000, std::move(microphone));
    return pushed;
  };
  for (int i = 0; i < k_bench_warmup_pushes; ++i)
    (void)push_pair(0);

  auto run = time_pushes(state, arrivals, pushes,
                         [&](std::size_t sequence) { return std::optional(push_pair(sequence)); });

  // The feed drains and ends once the router is closed; the stop closes the connection within
  // the manager's close limit.
  router.close();
  if (!quillora::testing::run_awaitable(pool.executor(), bench_returned(feed), 20s))
    state.SkipWithError("the feed task did not end by itself");
  (void)quillora::testing::run_awaitable(pool.executor(), stt::stt_stop_task(manager), 20s);
  bench_report(state, run);
}
BENCHMARK(bm_feed_socket)->Arg(1)->Arg(2)->Iterations(k_bench_pushes)->UseRealTime();

// The floors' WebSocket to the provider: plain Beast over TCP, written synchronously.
class floor_socket {
 public:
  explicit floor_socket(std::uint16_t port) : m_ws(m_io) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    m_error = asio::error::timed_out;
    beast::get_lowest_layer(m_ws).expires_after(5s);
    beast::get_lowest_layer(m_ws).async_connect(endpoint, [&](boost::system::error_code ec) {
      if (ec) {
        m_error = ec;
        return;
      }
      m_ws.async_handshake("127.0.0.1", k_bench_path,
                           [&](boost::system::error_code handshake_ec) { m_error = handshake_ec; });
    });
    m_io.run_for(10s);
    beast::get_lowest_layer(m_ws).expires_never();
    m_ws.binary(true);
  }
  // No closing handshake, which a synchronous close could not bound: the provider sees the
  // connection end.
  ~floor_socket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(m_ws).socket().close(ignored);
  }
  floor_socket(const floor_socket&) = delete;
  floor_socket& operator=(const floor_socket&) = delete;

  // Why the socket did not open; empty once it is open.
  [[nodiscard]] boost::system::error_code open_error() const { return m_error; }
  // One binary message; false when the write failed. One writing thread at a time.
  bool write(const std::vector<std::uint8_t>& bytes) {
    boost::system::error_code written;
    m_ws.write(asio::buffer(bytes), written);
    return !written;
  }

 private:
  asio::io_context m_io;
  beast::websocket::stream<beast::tcp_stream> m_ws;
  boost::system::error_code m_error;
};

// A floor's run: the provider and the socket as above, then the timed loop, in which
// `make_send(socket)`'s result hands each marked chunk on (false: it could not). The time from
// just before the hand-over to the provider's stamp is what is measured.
template <class MakeSend>
void run_floor(benchmark::State& state, MakeSend make_send) {
  const std::size_t pushes = bench_push_count(state);
  arrival_log arrivals(pushes);
  quillora::testing::fake_provider provider(observed_by(arrivals));
  floor_socket socket(provider.port());
  if (socket.open_error()) {
    state.SkipWithError(
        ("the floor's WebSocket did not open: " + socket.open_error().message()).c_str());
    return;
  }
  auto send = make_send(socket);
  auto next = steady::now();
  auto run = time_pushes(state, arrivals, pushes, [&](std::size_t sequence) {
    auto chunk = bench_chunk(sequence);
    next += k_bench_period;
    std::this_thread::sleep_until(next);
    const auto pushed = steady::now();
    return send(std::move(chunk)) ? std::optional(pushed) : std::nullopt;
  });
  bench_report(state, run);
}

// Floor: the pushing thread writes each marked chunk itself, as one binary message on a plain
// Beast WebSocket (a synchronous write, no other thread involved) to a fake provider observed as
// above. No client can do this: a capture thread must not wait on the network.
void bm_feed_socket_floor(benchmark::State& state) {
  run_floor(state, [](floor_socket& socket) {
    return [&socket](const std::vector<std::uint8_t>& chunk) {
      return socket.write(chunk);
    };
  });
}
BENCHMARK(bm_feed_socket_floor)->Iterations(k_bench_pushes)->UseRealTime();

// A thread that writes what it is handed, woken through a mutex and a condition variable; joined
// on destruction, after the chunks queued before.
class handoff_writer {
 public:
  explicit handoff_writer(floor_socket& socket)
      : m_thread([this, &socket] {
          std::unique_lock lock(m_mutex);
          for (;;) {
            m_ready.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
              return;
            auto chunk = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            if (!socket.write(chunk))
              m_failed.store(true);
            lock.lock();
          }
        }) {}
  ~handoff_writer() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_ready.notify_one();
    m_thread.join();
  }
  handoff_writer(const handoff_writer&) = delete;
  handoff_writer& operator=(const handoff_writer&) = delete;

  // The pushing thread: queues the chunk and wakes the writer; false once a write has failed.
  bool operator()(std::vector<std::uint8_t> chunk) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(chunk));
    }
    m_ready.notify_one();
    return !m_failed.load();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::vector<std::uint8_t>> m_queue;  // guarded by m_mutex
  bool m_stopping = false;                        // guarded by m_mutex
  std::atomic<bool> m_failed{false};
  std::thread m_thread;  // last: it starts once the members it uses are made
};

// Floor with the one hand-off that every client with a capture thread makes: the pushing thread
// queues the chunk and wakes a writing thread, which writes it as above. The feed makes the same
// hand-off (to the run-time's pool), so this is the least that the feed's path can cost here.
void bm_feed_socket_handoff_floor(benchmark::State& state) {
  run_floor(state, [](floor_socket& socket) { return handoff_writer(socket); });
}
BENCHMARK(bm_feed_socket_handoff_floor)->Iterations(k_bench_pushes)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
