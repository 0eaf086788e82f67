#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "system-audio/system_audio_backend.hpp"

namespace quillora::system_audio {

// A format subtype identifier in its platform layout.
struct format_guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const format_guid&, const format_guid&) = default;
};

inline constexpr format_guid k_pcm_subtype{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr format_guid k_ieee_float_subtype{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

inline constexpr std::uint16_t k_format_tag_pcm = 1;
inline constexpr std::uint16_t k_format_tag_ieee_float = 3;
inline constexpr std::uint16_t k_format_tag_extensible = 0xFFFE;

// The endpoint's mix format, as the fields of the platform's format record.
struct mix_format {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::optional<format_guid> sub_format;  // the extensible form only
};

enum class sample_kind { i16, f32 };

// 32 upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12, without braces.
std::string format_guid_text(const format_guid& guid);

// Which sample kind the capture loop reads, or the Configuration error that ends the capture.
// A format without channels or without a rate is refused as well: the downmix divides by the
// channel count and the resampler steps by the rate.
system_audio_result<sample_kind> check_mix_format(const mix_format& format);

}  // namespace quillora::system_audio
