// Feeds the system-audio resampler one stream of mono samples, cut into pieces the input chooses,
// at a rate pair it chooses. Besides crashes and sanitizer reports it checks, for N input samples
// in total and step = source rate / target rate:
//   - length: the output has between ceil((N - 1) / step) - 1 and ceil((N - 1) / step) + 2
//     samples (none for N = 0). The exact count of interpolation points below the last sample is
//     ceil((N - 1) / step); the first packet may move the position back once (at most one more),
//     and the accumulated position may round across a point either way (one more, or one fewer).
//   - range: every output sample lies within the range of the input samples as the float rule
//     converts them, widened by one step of 16 bits: interpolating in single precision can land one
//     unit in the last place beyond a neighbour, which may cross one truncation boundary.
//   - pieces: after the same first packet, the rest fed at once or in pieces gives the same bytes
//     where the design promises it: for rate pairs whose step is exact in binary (every position
//     is then computed exactly) the kept last sample makes packet boundaries invisible.
// Inputs are finite: the capture loop feeds the downmix of the device's samples.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "system-audio/linear_resampler.hpp"

namespace {

using quillora::system_audio::i16_from_f32_system;
using quillora::system_audio::LinearResampler;

struct rate_pair {
  std::uint32_t source;
  std::uint32_t target;
};

// Steps 3, 2, 1, 1.5, 0.5, 6, 4, 0.75, 2.5, 0.25: exact in binary, so are all their sums here.
constexpr rate_pair k_exact_pairs[] = {
    {48000, 16000}, {32000, 16000}, {16000, 16000}, {24000, 16000}, {8000, 16000},
    {96000, 16000}, {64000, 16000}, {12000, 16000}, {40000, 16000}, {4000, 16000},
};

[[noreturn]] void fail(const char* what, double a, double b) {
  std::fprintf(stderr, "fuzz_linear_resampler: %s (%g, %g)\n", what, a, b);
  std::abort();
}

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) {
    fail("odd byte count", static_cast<double>(bytes.size()), 0);
  }
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return out;
}

// Feeds `first`, then `rest` in pieces of the given lengths (the last piece takes what is left).
std::vector<std::int16_t> feed(LinearResampler& r, std::span<const float> first,
                               std::span<const float> rest,
                               const std::vector<std::size_t>& pieces) {
  std::vector<std::int16_t> out;
  auto take = [&](std::span<const float> packet) {
    const auto s = samples_of(r.process(packet));
    out.insert(out.end(), s.begin(), s.end());
  };
  take(first);
  std::size_t at = 0;
  for (std::size_t length : pieces) {
    length = std::min(length, rest.size() - at);
    take(rest.subspan(at, length));
    at += length;
  }
  take(rest.subspan(at));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool exact = input.ConsumeBool();
  rate_pair rates{};
  if (exact) {
    rates =
        k_exact_pairs[input.ConsumeIntegralInRange<std::size_t>(0, std::size(k_exact_pairs) - 1)];
  } else {
    rates.source = input.ConsumeIntegralInRange<std::uint32_t>(4000, 384000);
    rates.target = input.ConsumeIntegralInRange<std::uint32_t>(4000, 384000);
  }
  // Never empty while there are samples: an empty packet changes nothing, so the first packet
  // would be the first piece instead.
  const std::size_t first_length = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto& p : pieces) {
    p = input.ConsumeIntegralInRange<std::size_t>(0, 512);
  }
  // The rest are samples in [-2, 2): beyond full scale too, where the float rule clamps.
  std::vector<float> samples;
  while (input.remaining_bytes() >= 2 && samples.size() < 4096) {
    samples.push_back(static_cast<float>(input.ConsumeIntegral<std::int16_t>()) / 16384.0f);
  }
  const std::span<const float> all(samples);
  const std::span<const float> first = all.first(std::min(first_length, all.size()));
  const std::span<const float> rest = all.subspan(first.size());

  LinearResampler at_once(rates.source, rates.target);
  LinearResampler in_pieces(rates.source, rates.target);
  const auto whole = feed(at_once, first, rest, {});
  const auto cut = feed(in_pieces, first, rest, pieces);

  const double n = static_cast<double>(samples.size());
  const double step = static_cast<double>(rates.source) / static_cast<double>(rates.target);
  const double points = samples.empty() ? 0.0 : std::ceil((n - 1.0) / step);
  for (const auto* out : {&whole, &cut}) {
    const double length = static_cast<double>(out->size());
    if (samples.empty() ? length != 0.0 : (length < points - 1.0 || length > points + 2.0)) {
      fail("output length out of bounds", length, points);
    }
  }

  if (!samples.empty()) {
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    const int lowest = i16_from_f32_system(*low) - 1;
    const int highest = i16_from_f32_system(*high) + 1;
    for (const auto* out : {&whole, &cut}) {
      for (const std::int16_t s : *out) {
        if (s < lowest || s > highest) {
          fail("sample outside the input's range", s, s < lowest ? lowest : highest);
        }
      }
    }
  }

  if (exact && whole != cut) {
    fail("pieces differ from the whole", static_cast<double>(whole.size()),
         static_cast<double>(cut.size()));
  }
  return 0;
}
