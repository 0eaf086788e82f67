/*
 * Sorts a mix format into 16-bit integer or 32-bit float samples, or refuses it with a
 * Configuration error. The sample kind is settled before channels and rate are looked at, so a
 * format wrong in both ways reports its tag and bits. The subtype text goes into the refusal of an
 * extensible format.
 */
#include "system-audio/mix_format.hpp"

#include <cstdio>

namespace quillora::system_audio {

std::string format_guid_text(const format_guid& g) {
  // The text takes 36 characters, 32 digits and 4 dashes, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2),
                static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

system_audio_result<sample_kind> check_mix_format(const mix_format& f) {
  const std::string tag_bits =
      "Unsupported Windows mix format: tag=" + std::to_string(f.format_tag) +
      " bits=" + std::to_string(f.bits_per_sample);
  std::optional<sample_kind> kind;
  if (f.format_tag == k_format_tag_pcm && f.bits_per_sample == 16) {
    kind = sample_kind::i16;
  } else if (f.format_tag == k_format_tag_ieee_float && f.bits_per_sample == 32) {
    kind = sample_kind::f32;
  } else if (f.format_tag == k_format_tag_extensible) {
    // A missing subtype becomes the all-zero one, which equals neither known subtype and so is
    // refused below.
    const format_guid sub = f.sub_format.value_or(format_guid{});
    if (f.bits_per_sample == 32 && sub == k_ieee_float_subtype) {
      kind = sample_kind::f32;
    } else if (f.bits_per_sample == 16 && sub == k_pcm_subtype) {
      kind = sample_kind::i16;
    } else {
      // Every refused extensible format names its subtype (a 24-bit PCM one included).
      return SystemAudioError::configuration(tag_bits + " subformat=" + format_guid_text(sub));
    }
  }
  // Reached without a kind by a plain tag with other bits, such as tag=1 bits=24.
  if (!kind) {
    return SystemAudioError::configuration(tag_bits);
  }
  if (f.channels == 0 || f.sample_rate == 0) {
    return SystemAudioError::configuration(
        "Unsupported Windows mix format: channels=" + std::to_string(f.channels) +
        " rate=" + std::to_string(f.sample_rate));
  }
  return *kind;
}

}  // namespace quillora::system_audio
