#include "backend/audio/audio_mixer.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace quillora::audio {

namespace {

std::size_t mixer_index(InputKind kind) {
  return kind == InputKind::microphone ? 0 : 1;
}

std::int64_t mixer_held_end(const auto& input) {
  return input.start + static_cast<std::int64_t>(input.samples.size());
}

}  // namespace

std::int64_t audio_mixer::position(time_point t) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - m_epoch).count();
  // Floor division, so that positions before the epoch keep their order.
  const std::int64_t scaled = ns * k_rate;
  const std::int64_t q = scaled / 1'000'000'000;
  return (scaled % 1'000'000'000 < 0) ? q - 1 : q;
}

bool audio_mixer::recent(const input_state& input, time_point now) {
  return input.seen && now - input.last_arrival < k_hold;
}

void audio_mixer::push(InputKind source, chunk bytes, time_point arrival, std::vector<chunk>& out) {
  const auto n = static_cast<std::int64_t>(bytes.size() / 2);
  if (n == 0)
    return;
  if (!m_started) {
    m_started = true;
    m_epoch = arrival;
  }
  release(arrival, false, out);

  input_state& self = m_inputs[mixer_index(source)];
  input_state& other = m_inputs[1 - mixer_index(source)];
  const bool continuous = self.seen && arrival - self.last_arrival <= k_hold;
  const std::int64_t arrived_at = position(arrival);
  std::int64_t start = continuous ? self.end : arrived_at - n;
  if (!continuous && recent(other, arrival) && other.end - arrived_at <= k_align_samples &&
      arrived_at - other.end <= k_align_samples)
    start = other.end - n;
  if (!self.seen && !other.seen)
    m_sent = start;
  self.seen = true;
  self.last_arrival = arrival;
  // A chunk cannot end after it arrived: an input whose timeline runs ahead of its arrivals is
  // delivering a backlog (a burst after a stall), whose older part belongs to time already past.
  const bool ahead = start + n > arrived_at + k_ahead_samples;

  if (!recent(other, arrival) && self.samples.empty() && other.samples.empty()) {
    const std::int64_t late = std::clamp<std::int64_t>(m_sent - start, 0, n);
    if (late > 0)
      bytes.erase(bytes.begin(), bytes.begin() + late * 2);
    // Alone, the backlog still goes out as it came; only the timeline stays with the arrivals,
    // so that an input joining later lines up with the present.
    self.end = ahead ? arrived_at : start + n;
    m_sent = ahead ? arrived_at : std::max(m_sent, self.end);
    if (late < n)
      out.push_back(std::move(bytes));
    return;
  }

  if (ahead) {
    // Mixed, the backlog's newest chunk stands for the present and supersedes what the input
    // still holds of the same moments.
    start = arrived_at - n;
    const std::int64_t keep = std::clamp<std::int64_t>(
        start - self.start, 0, static_cast<std::int64_t>(self.samples.size()));
    self.samples.resize(static_cast<std::size_t>(keep));
    if (self.samples.empty())
      self.marks.clear();
    for (held_mark& mark : self.marks)
      mark.end = std::min(mark.end, start);
  }
  self.end = start + n;
  const std::int64_t late = std::clamp<std::int64_t>(m_sent - start, 0, n);

  if (late < n) {
    // Held samples imply a chunk within the bound before, so the new ones continue them.
    if (self.samples.empty())
      self.start = start + late;
    else if (mixer_held_end(self) != start + late)
      self.samples.resize(static_cast<std::size_t>(start + late - self.start));
    for (std::int64_t i = late; i < n; ++i) {
      const auto lo = bytes[static_cast<std::size_t>(i * 2)];
      const auto hi = bytes[static_cast<std::size_t>(i * 2 + 1)];
      self.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    }
    self.marks.push_back(held_mark{self.end, arrival});
  }
  release(arrival, false, out);
}

void audio_mixer::poll(time_point now, std::vector<chunk>& out) {
  release(now, false, out);
}

void audio_mixer::drain(std::vector<chunk>& out) {
  release(time_point{}, true, out);
}

std::optional<audio_mixer::time_point> audio_mixer::next_deadline() const {
  std::optional<time_point> earliest;
  for (std::size_t i = 0; i < 2; ++i) {
    const input_state& self = m_inputs[i];
    if (self.samples.empty())
      continue;
    time_point due = self.marks.front().arrival + k_hold;
    const input_state& other = m_inputs[1 - i];
    if (other.seen)
      due = std::min(due, other.last_arrival + k_hold);
    earliest = earliest ? std::min(*earliest, due) : due;
  }
  return earliest;
}

void audio_mixer::release(time_point now, bool everything, std::vector<chunk>& out) {
  for (;;) {
    std::int64_t target = m_sent;
    const bool both_held = !m_inputs[0].samples.empty() && !m_inputs[1].samples.empty();
    if (both_held)
      target = std::max(target, std::min(mixer_held_end(m_inputs[0]), mixer_held_end(m_inputs[1])));
    for (std::size_t i = 0; i < 2; ++i) {
      const input_state& self = m_inputs[i];
      if (self.samples.empty())
        continue;
      const bool due =
          everything || !recent(m_inputs[1 - i], now) || self.marks.front().arrival + k_hold <= now;
      if (due)
        target = std::max(target, mixer_held_end(self));
    }
    if (target <= m_sent)
      return;
    emit_until(target, out);
  }
}

void audio_mixer::emit_until(std::int64_t target, std::vector<chunk>& out) {
  std::int64_t begin = std::numeric_limits<std::int64_t>::max();
  for (const input_state& input : m_inputs) {
    if (!input.samples.empty())
      begin = std::min(begin, input.start);
  }
  // Time that no held input covers is not filled with silence: it was a gap on both sides.
  begin = std::max(begin, m_sent);
  if (begin < target) {
    chunk mixed(static_cast<std::size_t>(target - begin) * 2);
    for (std::int64_t pos = begin; pos < target; ++pos) {
      std::int32_t sum = 0;
      for (const input_state& input : m_inputs) {
        const std::int64_t at = pos - input.start;
        if (at >= 0 && at < static_cast<std::int64_t>(input.samples.size()))
          sum += input.samples[static_cast<std::size_t>(at)];
      }
      const auto value = static_cast<std::uint16_t>(
          static_cast<std::int16_t>(std::clamp<std::int32_t>(sum, -32768, 32767)));
      const auto offset = static_cast<std::size_t>(pos - begin) * 2;
      mixed[offset] = static_cast<std::uint8_t>(value & 0xff);
      mixed[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    out.push_back(std::move(mixed));
  }
  m_sent = target;
  for (input_state& input : m_inputs) {
    const std::int64_t gone = std::clamp<std::int64_t>(
        target - input.start, 0, static_cast<std::int64_t>(input.samples.size()));
    input.samples.erase(input.samples.begin(), input.samples.begin() + gone);
    input.start += gone;
    while (!input.marks.empty() && input.marks.front().end <= target)
      input.marks.pop_front();
  }
}

}  // namespace quillora::audio
