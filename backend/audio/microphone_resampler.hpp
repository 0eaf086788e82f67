#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct soxr;

namespace quillora::audio {

// Brings microphone chunks from the device's rate to 16 kHz, the rate of every chunk in the router,
// so microphone and system audio can share one stream. Uses a proper low-pass resampler (libsoxr,
// high quality) because decimating 48 kHz speech without a filter aliases.
//
// Streaming: the filter keeps state (and a few milliseconds of delay) from chunk to chunk, so one
// instance serves one capture. A chunk at 16 kHz passes unchanged; a chunk at another rate than
// the previous one starts a fresh filter. Not thread-safe: one capture thread at a time.
class microphone_resampler {
 public:
  static constexpr std::uint32_t k_target_rate = 16000;

  microphone_resampler() = default;
  ~microphone_resampler();

  microphone_resampler(const microphone_resampler&) = delete;
  microphone_resampler& operator=(const microphone_resampler&) = delete;

  // Mono s16le at `input_rate` in, mono s16le at 16 kHz out (possibly empty while the filter
  // fills). A rate of 0, or a filter that cannot be made, yields nothing.
  std::vector<std::uint8_t> process(std::span<const std::uint8_t> pcm16, std::uint32_t input_rate);

 private:
  void reset() noexcept;

  soxr* m_soxr = nullptr;
  std::uint32_t m_rate = 0;
  std::vector<std::int16_t> m_in;
  std::vector<std::int16_t> m_out;
};

}  // namespace quillora::audio
