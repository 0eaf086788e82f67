#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-engine/capture_source.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::audio_engine::testing_support {

// Collects what a capture source delivers, from whichever thread runs its callback. Read the
// members under `mutex` while the source may still call back.
struct capture_log {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<AudioChunk> chunks;   // guarded by mutex
  std::vector<std::string> errors;  // guarded by mutex
  // How many chunks had arrived when the first error did.
  std::optional<std::size_t> chunks_at_first_error;  // guarded by mutex

  capture_callback callback() {
    return [this](CaptureEvent event) {
      {
        std::lock_guard lock(mutex);
        if (auto* chunk = std::get_if<AudioChunk>(&event)) {
          chunks.push_back(std::move(*chunk));
        } else {
          if (!chunks_at_first_error) {
            chunks_at_first_error = chunks.size();
          }
          errors.push_back(std::get<capture_error_event>(event).text);
        }
      }
      arrived.notify_all();
    };
  }

  // Waits until an error or `count` chunks have arrived.
  bool wait_for_error_or(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return !errors.empty() || chunks.size() >= count; });
  }

  // Waits (in real time, for the source's own thread) until `count` chunks have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return chunks.size() >= count; });
  }

  // Waits until `count` more samples than now have arrived.
  bool wait_for_more_samples(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    const std::size_t target = samples_locked() + count;
    return arrived.wait_for(lock, limit, [&] { return samples_locked() >= target; });
  }

  std::size_t chunk_count() {
    std::lock_guard lock(mutex);
    return chunks.size();
  }

  std::size_t error_count() {
    std::lock_guard lock(mutex);
    return errors.size();
  }

  // Every chunk's samples, in order.
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex);
    std::vector<std::int16_t> out;
    for (const auto& chunk : chunks) {
      const auto s = samples_from_pcm16(chunk.bytes);
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }

 private:
  std::size_t samples_locked() const {
    std::size_t n = 0;
    for (const auto& chunk : chunks) {
      n += chunk.bytes.size() / 2;
    }
    return n;
  }
};

}  // namespace quillora::audio_engine::testing_support
