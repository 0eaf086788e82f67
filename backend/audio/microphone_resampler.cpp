/*
 * Converts mono 16-bit chunks to 16 kHz through a libsoxr filter kept between calls. process()
 * builds the filter for the first chunk that needs conversion and again when that rate changes,
 * then feeds it until the chunk is consumed. A libsoxr failure goes through reset(), which leaves
 * no filter and a rate of 0, so the next chunk to convert builds a new one.
 */
#include "backend/audio/microphone_resampler.hpp"

#include <soxr.h>

#include <cstring>

namespace quillora::audio {

microphone_resampler::~microphone_resampler() {
  reset();
}

void microphone_resampler::reset() noexcept {
  if (m_soxr != nullptr) {
    soxr_delete(m_soxr);
    m_soxr = nullptr;
  }
  m_rate = 0;
}

std::vector<std::uint8_t> microphone_resampler::process(std::span<const std::uint8_t> pcm16,
                                                        std::uint32_t input_rate) {
  if (input_rate == k_target_rate) {
    // Half a sample at the end is cut off: 321 bytes come back as 320.
    return {pcm16.begin(), pcm16.end() - static_cast<std::ptrdiff_t>(pcm16.size() % 2)};
  }
  const std::size_t samples = pcm16.size() / 2;
  // No input is not handed to the filter: a null input buffer is libsoxr's end-of-stream signal.
  if (input_rate == 0 || samples == 0) {
    return {};
  }
  if (m_soxr == nullptr || m_rate != input_rate) {
    reset();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    m_soxr = soxr_create(input_rate, k_target_rate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr || m_soxr == nullptr) {
      reset();
      return {};
    }
    m_rate = input_rate;
  }

  m_in.resize(samples);
  std::memcpy(m_in.data(), pcm16.data(), samples * 2);  // little-endian hosts only, like the rest

  std::vector<std::uint8_t> result;
  std::size_t consumed = 0;
  // Room for this chunk's share plus what the filter may release from earlier ones.
  m_out.resize(samples * k_target_rate / input_rate + 64);
  // For 480 samples at 48 kHz m_out holds 480 * 16000 / 48000 + 64 = 224 samples; input left over
  // by one pass is offered again from `consumed`.
  do {
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    if (soxr_process(m_soxr, m_in.data() + consumed, samples - consumed, &in_done, m_out.data(),
                     m_out.size(), &out_done) != nullptr) {
      reset();
      return {};
    }
    consumed += in_done;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(m_out.data());
    result.insert(result.end(), bytes, bytes + out_done * 2);
    // A pass that neither reads nor writes would otherwise repeat forever.
    if (in_done == 0 && out_done == 0) {
      break;
    }
  } while (consumed < samples);
  return result;
}

}  // namespace quillora::audio
