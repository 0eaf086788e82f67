/*
 * Decodes PCM bytes and measures a tone's pitch. tone_frequency computes RMS per block, picks the
 * longest loud run, then divides the whole cycles in that run by the time between its first and
 * last rising crossing. Silence or too few cycles give nullopt.
 */
#include "testing/signal_analysis.hpp"

#include <algorithm>
#include <cmath>

namespace quillora::audio_engine::testing_support {

std::vector<std::int16_t> samples_from_pcm16(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out;
  out.reserve(bytes.size() / 2);
  // The low byte comes first: 0x34, 0x12 gives 0x1234. An odd trailing byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  }
  return out;
}

std::optional<double> tone_frequency(std::span<const std::int16_t> samples,
                                     std::uint32_t sample_rate, int min_cycles) {
  // 48000 Hz gives 480 samples; rates below 100 would give 0 and a division by zero without the
  // max. A partial last block is dropped.
  const std::size_t block = std::max<std::size_t>(1, sample_rate / 100);
  const std::size_t blocks = samples.size() / block;
  if (blocks == 0) {
    return std::nullopt;
  }
  std::vector<double> rms(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    double sum = 0;
    for (std::size_t i = 0; i < block; ++i) {
      const double x = samples[b * block + i];
      sum += x * x;
    }
    rms[b] = std::sqrt(sum / static_cast<double>(block));
  }
  const double loudest = *std::max_element(rms.begin(), rms.end());
  if (loudest < 100.0) {
    return std::nullopt;
  }
  std::size_t best_begin = 0, best_len = 0;
  for (std::size_t b = 0; b < blocks;) {
    if (rms[b] < loudest / 4) {
      ++b;
      continue;
    }
    std::size_t e = b;
    while (e < blocks && rms[e] >= loudest / 4) {
      ++e;
    }
    if (e - b > best_len) {
      best_begin = b;
      best_len = e - b;
    }
    b = e;
  }
  const auto span = samples.subspan(best_begin * block, best_len * block);
  std::vector<double> crossings;
  for (std::size_t i = 1; i < span.size(); ++i) {
    const double a = span[i - 1];
    const double b = span[i];
    if (a < 0 && b >= 0) {
      // Samples -100 then 300 cross a quarter of the way from i - 1.
      crossings.push_back(static_cast<double>(i - 1) + (-a) / (b - a));
    }
  }
  // N cycles need N + 1 crossings, so 50 cycles take 51.
  if (crossings.size() < static_cast<std::size_t>(min_cycles) + 1) {
    return std::nullopt;
  }
  const double cycles = static_cast<double>(crossings.size() - 1);
  return cycles * sample_rate / (crossings.back() - crossings.front());
}

}  // namespace quillora::audio_engine::testing_support
