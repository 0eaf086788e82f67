// Feeds the microphone resampler (libsoxr, to 16 kHz) one stream of s16le samples at one device
// rate, cut into pieces the input chooses. Besides crashes and sanitizer reports it checks, for N
// input samples at rate r:
//   - length: at 16 kHz the chunks pass unchanged (N out). Otherwise the output never runs ahead of
//     the input, at most ceil(N * 16000 / r) + 1 samples, and falls behind it by less than 4096
//     samples (256 ms): the filter's delay plus what libsoxr holds back between calls, for device
//     rates from 4 kHz to 192 kHz.
//   - bounded: |y| <= G * max|x| + 2 with G = 3 * max(1, 16000 / r) + 1, an upper bound of the
//     filter's gain (the sum of its taps' magnitudes; upsampling by k multiplies it by about k),
//     plus the dither of the 16-bit output (one unit) and rounding (one more). Silence stays
//     within the dither.
//   - pieces: the filter carries its state from chunk to chunk, so feeding in pieces gives the
//     same signal as feeding at once: on the common prefix of the two outputs (pieces may hold
//     back a little more) the samples differ by at most 2, the two outputs' independent dithers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "backend/audio/microphone_resampler.hpp"

namespace {

using quillora::audio::microphone_resampler;

constexpr std::uint32_t k_device_rates[] = {8000,  11025, 16000, 22050, 24000,
                                            32000, 44100, 48000, 88200, 96000};

[[noreturn]] void fail(const char* what, double a, double b) {
  std::fprintf(stderr, "fuzz_microphone_resampler: %s (%g, %g)\n", what, a, b);
  std::abort();
}

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) {
    fail("odd byte count", static_cast<double>(bytes.size()), 0);
  }
  std::vector<std::int16_t> out(bytes.size() / 2);
  if (!out.empty()) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
  }
  return out;
}

std::vector<std::int16_t> feed(std::span<const std::uint8_t> pcm, std::uint32_t rate,
                               const std::vector<std::size_t>& pieces) {
  microphone_resampler r;
  std::vector<std::int16_t> out;
  auto take = [&](std::span<const std::uint8_t> chunk) {
    const auto s = samples_of(r.process(chunk, rate));
    out.insert(out.end(), s.begin(), s.end());
  };
  std::size_t at = 0;
  for (std::size_t samples : pieces) {
    const std::size_t length = std::min(samples * 2, pcm.size() - at);
    take(pcm.subspan(at, length));
    at += length;
  }
  take(pcm.subspan(at));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint32_t rate = input.ConsumeBool()
                                 ? k_device_rates[input.ConsumeIntegralInRange<std::size_t>(
                                       0, std::size(k_device_rates) - 1)]
                                 : input.ConsumeIntegralInRange<std::uint32_t>(4000, 192000);
  std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto& p : pieces) {
    p = input.ConsumeIntegralInRange<std::size_t>(0, 2048);
  }
  const int amplitude_shift = input.ConsumeIntegralInRange<int>(0, 15);
  std::vector<std::uint8_t> pcm;
  int peak = 0;
  while (input.remaining_bytes() >= 2 && pcm.size() < 2 * 16384) {
    // A quieter signal when asked, so the gain bound is tested below clipping too.
    const auto s =
        static_cast<std::int16_t>(input.ConsumeIntegral<std::int16_t>() >> amplitude_shift);
    peak = std::max(peak, std::abs(static_cast<int>(s)));
    pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }

  const auto whole = feed(pcm, rate, {});
  const auto cut = feed(pcm, rate, pieces);

  const std::size_t samples = pcm.size() / 2;
  const double n = static_cast<double>(samples);
  const double expected = n * 16000.0 / static_cast<double>(rate);
  for (const auto* out : {&whole, &cut}) {
    const double length = static_cast<double>(out->size());
    if (rate == 16000 ? length != n
                      : (length > std::ceil(expected) + 1.0 || length < expected - 4096.0)) {
      fail("output length out of bounds", length, expected);
    }
  }

  const double gain = 3.0 * std::max(1.0, 16000.0 / static_cast<double>(rate)) + 1.0;
  const double bound = std::min(32768.0, gain * peak + 2.0);
  for (const auto* out : {&whole, &cut}) {
    for (const std::int16_t s : *out) {
      if (std::abs(static_cast<double>(s)) > bound) {
        fail("sample beyond the filter's gain", s, bound);
      }
    }
  }

  const std::size_t common = std::min(whole.size(), cut.size());
  const int tolerance = rate == 16000 ? 0 : 2;
  for (std::size_t i = 0; i < common; ++i) {
    if (std::abs(whole[i] - cut[i]) > tolerance) {
      fail("pieces differ from the whole", whole[i], cut[i]);
    }
  }
  return 0;
}
