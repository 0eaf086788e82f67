#pragma once

#include <cstdint>
#include <span>
#include <vector>

// WAV framing of raw PCM: what the relay streams as "pcm_streaming" becomes a file the audio page
// can decode.
namespace quillora::tts {

inline constexpr std::size_t k_wav_header_size = 44;

// One WAV file of mono 16-bit PCM at `sample_rate`: the 44-byte RIFF header (integer PCM, one
// channel, 2 bytes a frame, 16 bits a sample; every integer little-endian) and the pieces joined
// in order. The data size is their total length and the RIFF size that plus 36, each saturating at
// 4,294,967,295, as does the byte rate (sample rate x 2); the output always holds every byte. The
// samples are taken as they come: an odd total is written unchanged. The output is sized once.
// Pure and thread-safe; throws only when memory runs out.
[[nodiscard]] std::vector<std::uint8_t> encode_wav_pcm16(
    std::span<const std::vector<std::uint8_t>> pieces, std::uint32_t sample_rate);

}  // namespace quillora::tts
