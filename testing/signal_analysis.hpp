#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillora::audio_engine::testing_support {

// Little-endian 16-bit PCM bytes as samples.
std::vector<std::int16_t> samples_from_pcm16(std::span<const std::uint8_t> bytes);

// The frequency of the tone in `samples` (Hz), from rising zero crossings (linearly interpolated)
// over the longest stretch whose 10 ms blocks are loud (at least a quarter of the loudest block's
// RMS). Nothing when there are fewer than `min_cycles` cycles of it.
std::optional<double> tone_frequency(std::span<const std::int16_t> samples,
                                     std::uint32_t sample_rate, int min_cycles = 50);

}  // namespace quillora::audio_engine::testing_support
