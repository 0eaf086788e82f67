#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "system-audio/mix_format.hpp"

namespace quillora::system_audio {

// Mixes one packet of interleaved frames down to one float per frame: 16-bit samples are scaled by
// 2^-15 first, the channels of a frame are summed in order in single precision and divided by the
// channel count. `data` holds at least frames * channels samples of `kind`.
std::vector<float> downmix(std::span<const std::uint8_t> data, std::uint32_t frames,
                           std::uint16_t channels, sample_kind kind);

// Float rule of system audio: clamp to [-1, 1]; x * 32768 when negative, x * 32767 otherwise;
// clamp to [-32768, 32767]; truncate toward zero. NaN gives 0.
std::int16_t i16_from_f32_system(float sample) noexcept;

// Linear-interpolating resampler with the state carried from packet to packet, fused with the
// conversion to 16-bit PCM. The last sample of each packet is kept and comes out with the next
// one, so packet boundaries need no look-ahead. Results are bit-exact across platforms (every
// step is fixed in single or double precision).
class LinearResampler {
 public:
  LinearResampler(double source_rate, double target_rate)
      : m_source_rate(source_rate), m_target_rate(target_rate) {}

  // Resamples one packet of mono samples and returns s16le bytes (possibly none).
  std::vector<std::uint8_t> process(std::span<const float> mono);

  // One packet of `frames` interleaved frames (`channels` samples of `kind` each at `data`, or
  // silence when `data` is null): the same bytes and state as process(downmix(...)), or as
  // process() of `frames` zeros for silence, in one pass that mixes a frame down only when the
  // interpolation reads it, without a buffer of its own.
  std::vector<std::uint8_t> process_frames(const std::uint8_t* data, std::uint32_t frames,
                                           std::uint16_t channels, sample_kind kind);

  double position() const noexcept { return m_position; }
  float last_sample() const noexcept { return m_last; }
  bool has_last() const noexcept { return m_has_last; }

 private:
  // The loop behind both: `mono(j)` is the j-th mono sample of a packet of `count`.
  template <class Mono>
  std::vector<std::uint8_t> resample(std::size_t count, Mono mono);

  double m_source_rate;
  double m_target_rate;
  double m_position = 0.0;
  float m_last = 0.0f;
  bool m_has_last = false;
};

}  // namespace quillora::system_audio
