#include "system-audio/linear_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillora::system_audio {

std::vector<float> downmix(std::span<const std::uint8_t> data, std::uint32_t frames,
                           std::uint16_t channels, sample_kind kind) {
  std::vector<float> mono;
  if (channels == 0) {
    return mono;
  }
  mono.resize(frames);
  const float divisor = static_cast<float>(channels);
  const std::uint8_t* p = data.data();
  if (kind == sample_kind::f32) {
    for (std::uint32_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::uint16_t c = 0; c < channels; ++c) {
        float s;
        std::memcpy(&s, p, sizeof s);
        p += sizeof s;
        sum += s;
      }
      mono[f] = sum / divisor;
    }
  } else {
    constexpr float scale = 1.0f / 32768.0f;  // exactly 2^-15
    for (std::uint32_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::uint16_t c = 0; c < channels; ++c) {
        std::int16_t s;
        std::memcpy(&s, p, sizeof s);
        p += sizeof s;
        sum += static_cast<float>(s) * scale;
      }
      mono[f] = sum / divisor;
    }
  }
  return mono;
}

std::int16_t i16_from_f32_system(float sample) noexcept {
  if (std::isnan(sample)) {
    return 0;
  }
  const float x = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = x < 0.0f ? x * 32768.0f : x * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::vector<std::uint8_t> LinearResampler::process(std::span<const float> mono) {
  std::vector<std::uint8_t> out;
  if (mono.empty()) {
    return out;
  }
  const bool had_last = m_has_last;
  m_work.clear();
  m_work.reserve(mono.size() + 1);
  if (m_has_last) {
    m_work.push_back(m_last);
  }
  m_work.insert(m_work.end(), mono.begin(), mono.end());
  const std::size_t n = m_work.size();
  const double length = static_cast<double>(n);
  const double step = m_source_rate / m_target_rate;
  out.reserve(mono.size() * 2);

  // A step that is not positive (a source rate of 0) would never advance; such a packet yields
  // nothing. The capture loop refuses such rates before it gets here.
  while (step > 0.0 && length > m_position + 1.0) {
    const auto i = static_cast<std::size_t>(std::floor(m_position));
    const float a = m_work[i];
    const float b = m_work[i + 1];
    const auto frac = static_cast<float>(m_position - static_cast<double>(i));
    const float s = (b - a) * frac + a;
    const auto value = static_cast<std::uint16_t>(i16_from_f32_system(s));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    m_position += step;
  }

  m_position -= static_cast<double>(n - 1);
  if (!std::isfinite(m_position) || !(m_position > 0.0)) {
    m_position = 0.0;
  }
  m_last = m_work[n - 1];
  m_has_last = true;
  if (!had_last && m_position >= 1.0) {
    m_position = 0.0;
  }
  return out;
}

}  // namespace quillora::system_audio
