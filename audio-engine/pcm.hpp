#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillora::audio_engine {

// First-channel conversions to mono signed 16-bit little-endian PCM. Each takes interleaved
// samples and their channel count and returns 2 bytes per complete frame: the frame's first
// sample, converted. A channel count of 0 gives an empty sequence; samples of a last incomplete
// frame are ignored; the other channels are never read.
std::vector<std::uint8_t> pcm16_from_i16(std::span<const std::int16_t> samples,
                                         std::uint16_t channels);
std::vector<std::uint8_t> pcm16_from_u16(std::span<const std::uint16_t> samples,
                                         std::uint16_t channels);
// Float rule of the microphone: x * 32768, clamped to [-32768, 32767], truncated; NaN gives 0.
std::vector<std::uint8_t> pcm16_from_f32(std::span<const float> samples, std::uint16_t channels);

// The per-sample rules, exposed for the synthetic tone and for tests.
std::int16_t i16_from_u16(std::uint16_t sample) noexcept;
std::int16_t i16_from_f32_microphone(float sample) noexcept;
// Float rule of the synthetic tone: x * 32767, clamped, truncated; NaN gives 0.
std::int16_t i16_from_f32_tone(float sample) noexcept;

// Appends one sample, low byte first.
inline void append_pcm16(std::vector<std::uint8_t>& out, std::int16_t sample) {
  const auto bits = static_cast<std::uint16_t>(sample);
  out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

}  // namespace quillora::audio_engine
