/*
 * Reduces interleaved buffers to mono 16-bit bytes: each buffer conversion hands its per-sample
 * rule to one shared loop, and nothing is kept between calls.
 */
#include "audio-engine/pcm.hpp"

#include <algorithm>
#include <cmath>

namespace quillora::audio_engine {
namespace {

template <class T, class Convert>
std::vector<std::uint8_t> first_channel(std::span<const T> samples, std::uint16_t channels,
                                        Convert convert) {
  std::vector<std::uint8_t> out;
  if (channels == 0) {
    return out;
  }
  // Integer division drops a partial frame: 7 samples in 2 channels give 3 frames, read at indexes
  // 0, 2 and 4.
  const std::size_t frames = samples.size() / channels;
  out.reserve(frames * 2);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    append_pcm16(out, convert(samples[frame * channels]));
  }
  return out;
}

std::int16_t clamp_truncate(float scaled) noexcept {
  // NaN would pass through std::clamp unchanged, and casting it to an integer is undefined.
  if (std::isnan(scaled)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

std::int16_t i16_from_u16(std::uint16_t sample) noexcept {
  // 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767, so the narrowing cast always fits.
  return static_cast<std::int16_t>(static_cast<std::int32_t>(sample) - 32768);
}

std::int16_t i16_from_f32_microphone(float sample) noexcept {
  return clamp_truncate(sample * 32768.0f);
}

std::int16_t i16_from_f32_tone(float sample) noexcept {
  // Full scale is symmetric here: 1.0 gives 32767 and -1.0 gives -32767.
  return clamp_truncate(sample * 32767.0f);
}

std::vector<std::uint8_t> pcm16_from_i16(std::span<const std::int16_t> samples,
                                         std::uint16_t channels) {
  return first_channel(samples, channels, [](std::int16_t s) { return s; });
}

std::vector<std::uint8_t> pcm16_from_u16(std::span<const std::uint16_t> samples,
                                         std::uint16_t channels) {
  return first_channel(samples, channels, i16_from_u16);
}

std::vector<std::uint8_t> pcm16_from_f32(std::span<const float> samples, std::uint16_t channels) {
  return first_channel(samples, channels, i16_from_f32_microphone);
}

}  // namespace quillora::audio_engine
