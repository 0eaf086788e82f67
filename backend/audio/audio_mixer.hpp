#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "backend/audio/input_kind.hpp"

namespace quillora::audio {

// Turns the chunks of the two inputs (mono s16le at 16 kHz each) into one 16 kHz stream, so that
// the provider hears one second of audio per second of time however many inputs run.
//
// Timeline: each chunk is placed by its arrival time. A chunk that follows its input's previous
// one within the hold bound continues that input's timeline; any other chunk is taken to end at
// its arrival, or where the other input's latest chunk ends when that lies within
// `k_align_samples` of it. Output advances over this timeline and never goes back: samples of an
// input whose place lies before what was already sent are dropped, never played late.
//
// One input active (the other never seen, or silent for at least the hold bound): each chunk
// leaves at once as it came, its byte vector moved through. Two inputs active: samples are held
// until the other input covers the same moment, then leave as their saturating sum; no sample is
// held longer than `k_hold` after its arrival, nor once the other input has gone quiet for that
// long, so an input that stops or stalls never holds the other back beyond the bound.
//
// Pure logic: time comes in with every call, and `next_deadline` tells the caller when held audio
// must be released although no chunk arrives. Not thread-safe; one owner drives it.
class audio_mixer {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using chunk = std::vector<std::uint8_t>;

  static constexpr std::int64_t k_rate = 16000;
  static constexpr std::chrono::milliseconds k_hold{100};
  // How far an input's timeline may run ahead of its arrivals (delivery jitter) before its
  // chunks count as a backlog.
  static constexpr std::int64_t k_ahead_samples = k_rate / 50;
  // Arrival times are only as exact as the moment the caller took the chunk. Two inputs that
  // deliver together would otherwise start their timelines a sample or two apart, by chance, and
  // keep that offset: every chunk of the leading input would then release a sliver of the other's
  // trailing samples as a frame of its own. Within this distance they are taken as together.
  static constexpr std::int64_t k_align_samples = k_rate / 1000;

  // Takes one chunk that arrived at `arrival` (not earlier than any earlier call's time) and
  // appends to `out` whatever is due. An empty chunk is ignored; a trailing odd byte is not audio
  // and is dropped when the chunk is mixed.
  void push(InputKind source, chunk bytes, time_point arrival, std::vector<chunk>& out);

  // Appends to `out` the held audio that is due at `now`.
  void poll(time_point now, std::vector<chunk>& out);

  // Appends everything still held, as if both inputs had ended.
  void drain(std::vector<chunk>& out);

  // When held audio falls due; nothing while nothing is held.
  [[nodiscard]] std::optional<time_point> next_deadline() const;

 private:
  struct held_mark {
    std::int64_t end = 0;  // timeline position just after the chunk's last sample
    time_point arrival;
  };
  struct input_state {
    bool seen = false;
    time_point last_arrival;
    std::int64_t end = 0;               // just after the input's last placed sample
    std::int64_t start = 0;             // timeline position of samples.front()
    std::vector<std::int16_t> samples;  // held, contiguous from `start`
    std::deque<held_mark> marks;        // chunks with samples still held, oldest first
  };

  [[nodiscard]] std::int64_t position(time_point t) const;
  [[nodiscard]] static bool recent(const input_state& input, time_point now);
  void release(time_point now, bool everything, std::vector<chunk>& out);
  void emit_until(std::int64_t target, std::vector<chunk>& out);

  std::array<input_state, 2> m_inputs;
  bool m_started = false;
  time_point m_epoch;
  std::int64_t m_sent = 0;  // timeline position up to which output has gone
};

}  // namespace quillora::audio
