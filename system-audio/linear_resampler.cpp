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

namespace {

// The j-th frame of interleaved `Kind` samples mixed down as downmix() does it: scaled first for
// 16-bit samples, summed in channel order in single precision from 0.0f, divided by the channel
// count. `Channels` fixes the count at compile time (0: `channels` at run time); a division by
// 1 or 2 then becomes exact arithmetic the compiler can do without dividing.
template <sample_kind Kind, std::uint16_t Channels>
struct frame_mixer {
  const std::uint8_t* data;
  std::uint16_t channels;

  float operator()(std::size_t j) const noexcept {
    const std::uint16_t n = Channels != 0 ? Channels : channels;
    constexpr std::size_t bytes = Kind == sample_kind::f32 ? sizeof(float) : sizeof(std::int16_t);
    const std::uint8_t* p = data + j * n * bytes;
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < n; ++c, p += bytes) {
      if constexpr (Kind == sample_kind::f32) {
        float s;
        std::memcpy(&s, p, sizeof s);
        sum += s;
      } else {
        std::int16_t s;
        std::memcpy(&s, p, sizeof s);
        sum += static_cast<float>(s) * (1.0f / 32768.0f);  // exactly 2^-15
      }
    }
    return sum / static_cast<float>(n);
  }
};

// Where one pass of the resampling loop stopped.
struct run_end {
  double position;
  std::size_t samples;  // written
};

// Writes up to `room` samples (2 bytes each) to `out` while position + 1 < length. `at(k)` is the
// k-th sample of the packet as the loop reads it. Out of line on purpose: inlined next to the
// buffer's growth, the compiler kept the position in memory, which doubled the cost per sample.
template <class At>
[[gnu::noinline]] run_end resample_run(const At& at, double position, double step, double length,
                                       std::uint8_t* out, std::size_t room) {
  std::size_t k = 0;
  for (; k < room && length > position + 1.0; ++k, position += step) {
    // The position is never negative (it starts at 0 and is reset to 0 whenever it is not
    // positive), so truncation is its floor; a signed integer converts both ways directly.
    const auto i = static_cast<std::int64_t>(position);
    const float a = at(static_cast<std::size_t>(i));
    const float b = at(static_cast<std::size_t>(i) + 1);
    const auto frac = static_cast<float>(position - static_cast<double>(i));
    const float s = (b - a) * frac + a;
    const auto value = static_cast<std::uint16_t>(i16_from_f32_system(s));
    out[2 * k] = static_cast<std::uint8_t>(value & 0xFF);
    out[2 * k + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return {position, k};
}

}  // namespace

template <class Mono>
std::vector<std::uint8_t> LinearResampler::resample(std::size_t count, Mono mono) {
  std::vector<std::uint8_t> out;
  if (count == 0) {
    return out;
  }
  const bool had_last = m_has_last;
  // The packet is read as [last sample of the previous packet,] then its own samples.
  const std::size_t lead = had_last ? 1 : 0;
  const auto at = [lead, last = m_last, &mono](std::size_t k) {
    return k < lead ? last : mono(k - lead);
  };
  const std::size_t n = count + lead;
  const double length = static_cast<double>(n);
  const double step = m_source_rate / m_target_rate;
  double position = m_position;

  // A step that is not positive (a source rate of 0) would never advance; such a packet yields
  // nothing. The capture loop refuses such rates before it gets here.
  if (step > 0.0) {
    // Room for the samples the loop gives (about length / step, plus rounding); grown between
    // passes in the rare case that this falls short.
    out.resize(2 * static_cast<std::size_t>(std::min(length / step, 1e6) + 2.0));
    std::size_t used = 0;
    for (;;) {
      const run_end r =
          resample_run(at, position, step, length, out.data() + used, (out.size() - used) / 2);
      position = r.position;
      used += 2 * r.samples;
      if (!(length > position + 1.0)) {
        break;
      }
      out.resize(out.size() * 2 + 2);
    }
    out.resize(used);
  }

  position -= static_cast<double>(n - 1);
  if (!std::isfinite(position) || !(position > 0.0)) {
    position = 0.0;
  }
  m_last = at(n - 1);
  m_has_last = true;
  if (!had_last && position >= 1.0) {
    position = 0.0;
  }
  m_position = position;
  return out;
}

std::vector<std::uint8_t> LinearResampler::process(std::span<const float> mono) {
  return resample(mono.size(), [mono](std::size_t j) { return mono[j]; });
}

std::vector<std::uint8_t> LinearResampler::process_frames(const std::uint8_t* data,
                                                          std::uint32_t frames,
                                                          std::uint16_t channels,
                                                          sample_kind kind) {
  if (data == nullptr) {
    return resample(frames, [](std::size_t) { return 0.0f; });
  }
  if (channels == 0) {
    return {};  // downmix() gives no samples
  }
  if (kind == sample_kind::f32) {
    switch (channels) {
      case 1:
        return resample(frames, frame_mixer<sample_kind::f32, 1>{data, channels});
      case 2:
        return resample(frames, frame_mixer<sample_kind::f32, 2>{data, channels});
      default:
        return resample(frames, frame_mixer<sample_kind::f32, 0>{data, channels});
    }
  }
  switch (channels) {
    case 1:
      return resample(frames, frame_mixer<sample_kind::i16, 1>{data, channels});
    case 2:
      return resample(frames, frame_mixer<sample_kind::i16, 2>{data, channels});
    default:
      return resample(frames, frame_mixer<sample_kind::i16, 0>{data, channels});
  }
}

}  // namespace quillora::system_audio
