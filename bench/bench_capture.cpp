// Cost of the capture path per second of audio, as multiples of real time ("x_realtime": seconds
// of audio handled per second of one core). Each path stands beside its floor, the cheapest
// honest way to do the same work:
//
// - copy_floor/B: the bytes a path carries, B per 10 ms, copied into a buffer allocated once
//   (3840: 48 kHz stereo float, what system audio reads; 1920: 48 kHz mono float, what the
//   microphone reads; 320: 16 kHz mono 16-bit, what the router carries).
// - system_audio_path against system_audio_one_pass_floor: the capture loop's packet step
//   (downmix, LinearResampler, conversion) against one loop doing all three into a buffer
//   allocated once, checked to give the same bytes.
// - microphone_path against microphone_soxr_floor: the first-channel conversion and the
//   resampler against libsoxr alone, fed the converted samples, into a buffer allocated once.
// - router_push_pop: one second of 10 ms chunks pushed and then taken on one thread, with the
//   chunk buffer the capture allocates; its floor is copy_floor/320.
// - router_wake_per_chunk against post_wake_floor: the router's real pattern, a consumer
//   coroutine waiting in recv() on an io_context thread, woken for each chunk that a producer
//   thread pushes; against the bare hand-over, the chunk posted to that idle thread. Timed from
//   each push to the consumer holding the chunk (manual time); between chunks the producer
//   lets the consumer go back to waiting, as 10 ms between captures do.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "audio-engine/pcm.hpp"
#include "backend/audio/microphone_resampler.hpp"
#include "backend/audio/router.hpp"
#include "system-audio/loopback_capture.hpp"

namespace {

using namespace quillora;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t k_device_rate = 48000;
constexpr std::uint32_t k_target_rate = 16000;
constexpr std::uint32_t k_packet_frames = 480;  // 10 ms packets, as the endpoints deliver them
constexpr int k_packets_per_second = k_device_rate / k_packet_frames;
constexpr std::size_t k_chunk_bytes = 320;  // 10 ms at 16 kHz mono 16-bit

std::vector<float> interleaved_tone(std::uint16_t channels) {
  std::vector<float> out(std::size_t{k_device_rate} * channels);
  for (std::uint32_t i = 0; i < k_device_rate; ++i) {
    const float s =
        0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / k_device_rate);
    for (std::uint16_t c = 0; c < channels; ++c) {
      // A little apart per channel, so that the downmix really averages.
      out[std::size_t{i} * channels + c] = s * (1.0f - 0.125f * static_cast<float>(c));
    }
  }
  return out;
}

void set_realtime(benchmark::State& state) {
  // Each iteration handles one second of audio.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bm_copy_floor(benchmark::State& state) {
  const auto packet_bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> source(packet_bytes * k_packets_per_second, 0x5A);
  std::vector<std::uint8_t> buffer(packet_bytes);
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      std::memcpy(buffer.data(), source.data() + p * packet_bytes, packet_bytes);
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
  }
  set_realtime(state);
}
BENCHMARK(bm_copy_floor)->ArgName("bytes_per_10ms")->Arg(3840)->Arg(1920)->Arg(320);

// The system-audio packet step for stereo float frames in one loop: each output sample mixes down
// just the two frames it interpolates between and converts at once. Every step uses the same
// single and double precision operations as the library, so the bytes are the same.
class one_pass_system_audio {
 public:
  one_pass_system_audio(double source_rate, double target_rate)
      : m_step(source_rate / target_rate) {}

  // Writes the s16le bytes for one packet of stereo frames to `out` (room for 2 bytes per frame,
  // plus 4) and returns their count.
  std::size_t process(const float* frames_in, std::uint32_t frames, std::uint8_t* out) {
    if (frames == 0) {
      return 0;
    }
    const std::size_t lead = m_has_last ? 1 : 0;
    const std::size_t n = frames + lead;
    const float last = m_last;
    const auto sample = [=](std::size_t k) -> float {  // the k-th of [last,] downmixed frames
      if (k < lead) {
        return last;
      }
      const float* f = frames_in + 2 * (k - lead);
      float sum = 0.0f;
      sum += f[0];
      sum += f[1];
      return sum / 2.0f;
    };
    const double length = static_cast<double>(n);
    double position = m_position;
    std::uint8_t* o = out;
    for (; m_step > 0.0 && length > position + 1.0; position += m_step) {
      const auto i = static_cast<std::int64_t>(position);  // never negative: truncation is floor
      const float a = sample(static_cast<std::size_t>(i));
      const float b = sample(static_cast<std::size_t>(i) + 1);
      const auto frac = static_cast<float>(position - static_cast<double>(i));
      const auto value = static_cast<std::uint16_t>(to_i16((b - a) * frac + a));
      *o++ = static_cast<std::uint8_t>(value & 0xFF);
      *o++ = static_cast<std::uint8_t>(value >> 8);
    }
    position -= static_cast<double>(n - 1);
    if (!std::isfinite(position) || !(position > 0.0)) {
      position = 0.0;
    }
    m_last = sample(n - 1);
    if (lead == 0 && position >= 1.0) {
      position = 0.0;
    }
    m_has_last = true;
    m_position = position;
    return static_cast<std::size_t>(o - out);
  }

 private:
  static std::int16_t to_i16(float s) {
    if (std::isnan(s)) {
      return 0;
    }
    const float x = std::clamp(s, -1.0f, 1.0f);
    const float scaled = x < 0.0f ? x * 32768.0f : x * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }

  double m_step;
  double m_position = 0.0;
  float m_last = 0.0f;
  bool m_has_last = false;
};

system_audio::loopback_packet stereo_packet(const std::vector<float>& tone, int p) {
  const std::size_t packet_samples = std::size_t{k_packet_frames} * 2;
  return {reinterpret_cast<const std::uint8_t*>(tone.data() + p * packet_samples), k_packet_frames,
          false};
}

// The floor is only a floor if it does the same work: two seconds through both must agree.
bool one_pass_matches_library(const std::vector<float>& tone) {
  system_audio::LinearResampler resampler(k_device_rate, k_target_rate);
  one_pass_system_audio one_pass(k_device_rate, k_target_rate);
  std::vector<std::uint8_t> out(2 * k_packet_frames + 4);
  for (int round = 0; round < 2; ++round) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      const auto packet = stereo_packet(tone, p);
      const auto bytes =
          system_audio::packet_to_pcm16(packet, 2, system_audio::sample_kind::f32, resampler);
      const std::size_t n =
          one_pass.process(reinterpret_cast<const float*>(packet.data), packet.frames, out.data());
      if (n != bytes.size() || !std::equal(bytes.begin(), bytes.end(), out.begin())) {
        return false;
      }
    }
  }
  return true;
}

void bm_system_audio_path(benchmark::State& state) {
  const auto tone = interleaved_tone(2);
  system_audio::LinearResampler resampler(k_device_rate, k_target_rate);
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      auto bytes = system_audio::packet_to_pcm16(stereo_packet(tone, p), 2,
                                                 system_audio::sample_kind::f32, resampler);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  set_realtime(state);
}
BENCHMARK(bm_system_audio_path);

void bm_system_audio_one_pass_floor(benchmark::State& state) {
  const auto tone = interleaved_tone(2);
  if (!one_pass_matches_library(tone)) {
    state.SkipWithError("the one-pass floor does not give the library's bytes");
    return;
  }
  one_pass_system_audio one_pass(k_device_rate, k_target_rate);
  std::vector<std::uint8_t> out(2 * k_packet_frames + 4);
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      const auto packet = stereo_packet(tone, p);
      const std::size_t n =
          one_pass.process(reinterpret_cast<const float*>(packet.data), packet.frames, out.data());
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  }
  set_realtime(state);
}
BENCHMARK(bm_system_audio_one_pass_floor);

// Microphone: 48 kHz mono float device buffers through the first-channel conversion and the
// libsoxr resampler to 16 kHz.
void bm_microphone_path(benchmark::State& state) {
  const auto tone = interleaved_tone(1);
  audio::microphone_resampler resampler;
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      const std::span<const float> buffer(tone.data() + p * k_packet_frames, k_packet_frames);
      const auto pcm = audio_engine::pcm16_from_f32(buffer, 1);
      auto bytes = resampler.process(pcm, k_device_rate);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  set_realtime(state);
}
BENCHMARK(bm_microphone_path);

// libsoxr alone, set up as the microphone resampler sets it up (16-bit in and out, high
// quality, one thread), fed the already converted samples 10 ms at a time.
void bm_microphone_soxr_floor(benchmark::State& state) {
  const auto tone = interleaved_tone(1);
  std::vector<std::int16_t> pcm(tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) {
    pcm[i] = audio_engine::i16_from_f32_microphone(tone[i]);
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(k_device_rate, k_target_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || soxr == nullptr) {
    state.SkipWithError("soxr_create failed");
    return;
  }
  std::vector<std::int16_t> out(k_packet_frames);
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      std::size_t in_done = 0;
      std::size_t out_done = 0;
      soxr_process(soxr, pcm.data() + p * k_packet_frames, k_packet_frames, &in_done, out.data(),
                   out.size(), &out_done);
      benchmark::DoNotOptimize(out_done);
      benchmark::ClobberMemory();
    }
  }
  soxr_delete(soxr);
  set_realtime(state);
}
BENCHMARK(bm_microphone_soxr_floor);

// Router: one second of 16 kHz chunks (10 ms each) pushed from the capture side and taken by the
// feed's coroutine, including the chunk's own buffer that the capture allocates.
void bm_router_push_pop(benchmark::State& state) {
  audio::AudioRouter router(128);
  boost::asio::io_context io;
  const std::vector<std::uint8_t> source(k_chunk_bytes * k_packets_per_second, 0x5A);
  std::size_t taken = 0;
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      router.push(audio::InputKind::microphone, k_target_rate,
                  std::vector<std::uint8_t>(
                      source.begin() + static_cast<std::ptrdiff_t>(p * k_chunk_bytes),
                      source.begin() + static_cast<std::ptrdiff_t>((p + 1) * k_chunk_bytes)));
    }
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int p = 0; p < k_packets_per_second; ++p) {
            auto chunk = co_await router.recv();
            taken += chunk->bytes.size();
          }
        },
        boost::asio::detached);
    io.restart();
    io.poll();
  }
  benchmark::DoNotOptimize(taken);
  set_realtime(state);
}
BENCHMARK(bm_router_push_pop);

// One io_context thread that the wake benchmarks hand their chunks to.
class consumer_thread {
 public:
  consumer_thread()
      : m_work(boost::asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  ~consumer_thread() {
    m_work.reset();
    m_io.stop();
    m_thread.join();
  }

  boost::asio::io_context& io() { return m_io; }

 private:
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

// What the consumer side reports for each chunk it got: how many so far, and when the last one
// arrived.
struct arrivals {
  std::atomic<std::uint64_t> count{0};
  std::atomic<clock_type::rep> last{0};

  void arrived() {
    last.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }

  // Waits (spinning: a sleeping producer would add its own wake-up) for the n-th arrival and
  // returns its time.
  clock_type::time_point wait_for(std::uint64_t n) const {
    while (count.load(std::memory_order_acquire) < n) {
      std::this_thread::yield();
    }
    return clock_type::time_point(clock_type::duration(last.load(std::memory_order_relaxed)));
  }
};

// Lets the consumer return to waiting before the next chunk; not timed.
void pause_between_chunks() {
  const auto until = clock_type::now() + std::chrono::microseconds(20);
  while (clock_type::now() < until) {
    std::this_thread::yield();
  }
}

// Pushes one second of chunks, one at a time, each only once the previous one arrived; sets the
// iteration's time to the sum of push-to-arrival times. `hand_over(bytes)` gives one chunk away.
template <class HandOver>
void time_chunks(benchmark::State& state, arrivals& got, std::uint64_t& sent,
                 const std::vector<std::uint8_t>& source, HandOver hand_over) {
  double seconds = 0;
  for (int p = 0; p < k_packets_per_second; ++p) {
    pause_between_chunks();
    std::vector<std::uint8_t> bytes(
        source.begin() + static_cast<std::ptrdiff_t>(p * k_chunk_bytes),
        source.begin() + static_cast<std::ptrdiff_t>((p + 1) * k_chunk_bytes));
    const auto start = clock_type::now();
    hand_over(std::move(bytes));
    const auto arrived = got.wait_for(++sent);
    seconds += std::chrono::duration<double>(arrived - start).count();
  }
  state.SetIterationTime(seconds);
}

void bm_router_wake_per_chunk(benchmark::State& state) {
  consumer_thread consumer;
  audio::AudioRouter router(128);
  arrivals got;
  std::atomic<std::size_t> taken_bytes{0};
  std::atomic<bool> finished{false};
  boost::asio::co_spawn(
      consumer.io(),
      [&]() -> boost::asio::awaitable<void> {
        while (auto chunk = co_await router.recv()) {
          taken_bytes.fetch_add(chunk->bytes.size(), std::memory_order_relaxed);
          got.arrived();
        }
        finished.store(true, std::memory_order_release);
      },
      boost::asio::detached);
  const std::vector<std::uint8_t> source(k_chunk_bytes * k_packets_per_second, 0x5A);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    time_chunks(state, got, sent, source, [&](std::vector<std::uint8_t> bytes) {
      router.push(audio::InputKind::microphone, k_target_rate, std::move(bytes));
    });
  }
  router.close();
  while (!finished.load(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
  if (taken_bytes.load() != sent * k_chunk_bytes) {
    state.SkipWithError("router lost chunks");
  }
  set_realtime(state);
}
BENCHMARK(bm_router_wake_per_chunk)->UseManualTime();

void bm_post_wake_floor(benchmark::State& state) {
  consumer_thread consumer;
  arrivals got;
  std::size_t taken_bytes = 0;  // touched on the consumer thread only
  const std::vector<std::uint8_t> source(k_chunk_bytes * k_packets_per_second, 0x5A);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    time_chunks(state, got, sent, source, [&](std::vector<std::uint8_t> bytes) {
      boost::asio::post(consumer.io(), [&, bytes = std::move(bytes)] {
        taken_bytes += bytes.size();
        got.arrived();
      });
    });
  }
  got.wait_for(sent);
  benchmark::DoNotOptimize(taken_bytes);
  set_realtime(state);
}
BENCHMARK(bm_post_wake_floor)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
