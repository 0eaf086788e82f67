/*
 * Builds a WAV file in memory: it adds up the piece lengths, allocates the output once, writes the
 * header field by field and copies the pieces behind it. Each put helper returns the offset after
 * its bytes, so the calls must stay in the order of the fields. The helpers check no bounds and
 * rely on the buffer being sized first.
 */
#include "backend/tts/wav.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace quillora::tts {

namespace {

constexpr std::uint64_t k_u32_max = std::numeric_limits<std::uint32_t>::max();

// Clamps instead of wrapping: 4,294,967,296 becomes 4,294,967,295, where a plain cast would give
// 0.
std::uint32_t saturated(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min(value, k_u32_max));
}

// Writes at `at` and returns the offset after it.
std::size_t put_text(std::uint8_t* out, std::size_t at, std::string_view text) {
  std::memcpy(out + at, text.data(), text.size());
  return at + text.size();
}

std::size_t put_u16(std::uint8_t* out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value & 0xFFU);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8U);
  return at + 2;
}

std::size_t put_u32(std::uint8_t* out, std::size_t at, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i)
    out[at + i] = static_cast<std::uint8_t>((value >> (8U * i)) & 0xFFU);
  return at + 4;
}

}  // namespace

std::vector<std::uint8_t> encode_wav_pcm16(std::span<const std::vector<std::uint8_t>> pieces,
                                           std::uint32_t sample_rate) {
  std::uint64_t total = 0;
  for (const auto& piece : pieces)
    total += piece.size();
  const std::uint32_t data_size = saturated(total);

  // Subtracting on the right avoids a sum that could wrap; past this check the cast and the
  // addition below are exact.
  if (total > std::numeric_limits<std::size_t>::max() - k_wav_header_size)
    throw std::length_error("WAV data too large");
  std::vector<std::uint8_t> out(k_wav_header_size + static_cast<std::size_t>(total));
  std::uint8_t* p = out.data();
  std::size_t at = put_text(p, 0, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 4 data bytes give 40. The sum
  // is made in 64 bits so that it cannot wrap before it is clamped.
  at = put_u32(p, at, saturated(std::uint64_t{data_size} + 36));
  at = put_text(p, at, "WAVE");
  at = put_text(p, at, "fmt ");
  at = put_u32(p, at, 16);  // the format chunk's size
  at = put_u16(p, at, 1);   // integer PCM
  at = put_u16(p, at, 1);   // one channel
  at = put_u32(p, at, sample_rate);
  at = put_u32(p, at, saturated(std::uint64_t{sample_rate} * 2));
  at = put_u16(p, at, 2);   // bytes a frame
  at = put_u16(p, at, 16);  // bits a sample
  at = put_text(p, at, "data");
  at = put_u32(p, at, data_size);
  for (const auto& piece : pieces) {
    // An empty vector's data pointer may be null, which memcpy must not be given even for zero
    // bytes.
    if (!piece.empty())
      std::memcpy(p + at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

}  // namespace quillora::tts
