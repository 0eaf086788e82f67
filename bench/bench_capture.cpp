// Cost of the capture path per second of audio, as multiples of real time ("x_realtime": seconds
// of audio handled per second of one core). The plain copies of the same bytes are the floor.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio-engine/pcm.hpp"
#include "backend/audio/microphone_resampler.hpp"
#include "backend/audio/router.hpp"
#include "system-audio/loopback_capture.hpp"

namespace {

using namespace quillora;

constexpr std::uint32_t k_device_rate = 48000;
constexpr std::uint32_t k_packet_frames = 480;  // 10 ms packets, as the endpoints deliver them
constexpr int k_packets_per_second = k_device_rate / k_packet_frames;

std::vector<float> interleaved_tone(std::uint16_t channels) {
  std::vector<float> out(std::size_t{k_device_rate} * channels);
  for (std::uint32_t i = 0; i < k_device_rate; ++i) {
    const float s =
        0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / k_device_rate);
    for (std::uint16_t c = 0; c < channels; ++c) {
      out[std::size_t{i} * channels + c] = s;
    }
  }
  return out;
}

void set_realtime(benchmark::State& state) {
  // Each iteration handles one second of audio.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Floor: one copy of one second of the same bytes, 10 ms at a time, into a fresh buffer.
// Argument: bytes per 10 ms (3840: 48 kHz stereo float; 1920: 48 kHz mono float; 320: 16 kHz
// mono 16-bit, what the router carries).
void BM_copy_floor(benchmark::State& state) {
  const auto packet_bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> source(packet_bytes * k_packets_per_second, 0x5A);
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      std::vector<std::uint8_t> copy(packet_bytes);
      std::memcpy(copy.data(), source.data() + p * packet_bytes, packet_bytes);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  set_realtime(state);
}
BENCHMARK(BM_copy_floor)->ArgName("bytes_per_10ms")->Arg(3840)->Arg(1920)->Arg(320);

// System audio: 48 kHz stereo float packets through the capture loop's own packet step (downmix,
// LinearResampler and conversion).
void BM_system_audio_path(benchmark::State& state) {
  const auto tone = interleaved_tone(2);
  const std::size_t packet_bytes = std::size_t{k_packet_frames} * 2 * sizeof(float);
  system_audio::LinearResampler resampler(k_device_rate, 16000);
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      const system_audio::loopback_packet packet{
          reinterpret_cast<const std::uint8_t*>(tone.data()) + p * packet_bytes, k_packet_frames,
          false};
      auto bytes =
          system_audio::packet_to_pcm16(packet, 2, system_audio::sample_kind::f32, resampler);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  set_realtime(state);
}
BENCHMARK(BM_system_audio_path);

// Microphone: 48 kHz mono float device buffers through the first-channel conversion and the
// libsoxr resampler to 16 kHz.
void BM_microphone_path(benchmark::State& state) {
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
BENCHMARK(BM_microphone_path);

// Router: one second of 16 kHz chunks (10 ms each) pushed from the capture side and taken by the
// feed's coroutine, including the chunk's own buffer that the capture allocates.
void BM_router_push_pop(benchmark::State& state) {
  audio::AudioRouter router(128);
  boost::asio::io_context io;
  const std::vector<std::uint8_t> source(320 * k_packets_per_second, 0x5A);
  std::size_t taken = 0;
  for (auto _ : state) {
    for (int p = 0; p < k_packets_per_second; ++p) {
      router.push(
          audio::InputKind::microphone, 16000,
          std::vector<std::uint8_t>(source.begin() + p * 320, source.begin() + (p + 1) * 320));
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
BENCHMARK(BM_router_push_pop);

}  // namespace

BENCHMARK_MAIN();
