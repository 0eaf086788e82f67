#pragma once

// Header-only, so that suites which link nothing else from testing/ can use it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <numbers>
#include <span>
#include <string>
#include <vector>

// What the audio suites ask of recorded sound, and the expiry texts the fake relay hands out.
namespace quillora::testing {

// Mono 16-bit little-endian samples from their bytes; a last odd byte is left out.
inline std::vector<std::int16_t> pcm16_samples(const std::string& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// The power of `hz` in `samples` recorded at `rate`, per sample squared: a Goertzel filter. Zero
// for no samples.
inline double tone_power(std::span<const std::int16_t> samples, double hz, double rate) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double s1 = 0.0;
  double s2 = 0.0;
  for (const std::int16_t sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(samples.size());
  return samples.empty() ? 0.0 : (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
}

// The UTC time `ahead` from now as "YYYY-MM-DDTHH:MM:SSZ", as the relay writes an expiry.
inline std::string utc_text_in(std::chrono::seconds ahead) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace quillora::testing
