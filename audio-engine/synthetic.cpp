#include "audio-engine/synthetic.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "audio-engine/pcm.hpp"
#include "audio-engine/thread_name.hpp"

namespace quillora::audio_engine {
namespace {

constexpr float k_frequency = 440.0f;
constexpr float k_amplitude = 0.5f;
constexpr float k_two_pi = 6.2831855f;

void report_worker_failure(const capture_callback& callback, const std::exception& e) noexcept {
  try {
    const bool out_of_memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    callback(capture_error_event{std::string("Stream error: the test tone failed: ") +
                                 (out_of_memory ? "out of memory" : e.what())});
  } catch (...) {
    // The receiver could not take even the error: there is nobody left to tell.
  }
}

}  // namespace

std::vector<float> generate_sine(std::uint64_t count, std::uint32_t sample_rate, float& phase) {
  const float step = k_frequency * k_two_pi / static_cast<float>(sample_rate);
  std::vector<float> samples;
  samples.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    samples.push_back(std::sin(phase) * k_amplitude);
    phase += step;
    if (phase > k_two_pi) {
      phase -= k_two_pi;
    }
  }
  return samples;
}

std::chrono::milliseconds chunk_duration(std::uint64_t chunk_frames, std::uint32_t sample_rate) {
  const double ms = static_cast<double>(chunk_frames) / static_cast<double>(sample_rate) * 1000.0;
  // A rate of 0 is refused by start; the guard only keeps the conversion defined.
  if (!(ms < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
    return std::chrono::milliseconds::max();
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

SyntheticCapture::SyntheticCapture(CaptureConfig config)
    : m_config(config), m_state(std::make_shared<worker_state>()) {}

SyntheticCapture::~SyntheticCapture() {
  std::thread worker;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->running.store(false);
    m_state->shutdown = true;
    worker = std::move(m_worker);
  }
  m_state->wake.notify_all();
  if (worker.joinable()) {
    worker.join();
  }
}

capture_result<void> SyntheticCapture::start(capture_callback callback) {
  std::lock_guard lock(m_state->mutex);
  if (m_state->active) {
    return CaptureError::already_running();
  }
  if (m_config.sample_rate == 0) {
    return CaptureError::config("the test tone needs a positive sample rate");
  }
  // A previous worker has already cleared `active`, so it is past its last use of the lock and
  // only has to return: joining it here is immediate.
  if (m_worker.joinable()) {
    m_worker.join();
  }
  m_state->active = true;
  m_state->running.store(true);
  try {
    m_worker = std::thread(run_synthetic_worker, m_state, std::move(callback),
                           m_config.chunk_frames, m_config.sample_rate);
  } catch (const std::system_error& e) {
    m_state->active = false;
    m_state->running.store(false);
    return CaptureError::stream(e.what());
  }
  return {};
}

capture_result<void> SyntheticCapture::stop() {
  if (!m_state->running.exchange(false)) {
    return CaptureError::not_running();
  }
  return {};
}

capture_result<bool> SyntheticCapture::is_running() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->active;
}

void SyntheticCapture::run_synthetic_worker(std::shared_ptr<worker_state> state,
                                            capture_callback callback, std::uint64_t chunk_frames,
                                            std::uint32_t sample_rate) {
  set_current_thread_name("quillora-tone");
  // The root of the worker: an exception (from the tone's buffers or from the receiver) ends the
  // tone with one Error event, and the source becomes startable again.
  try {
    const auto pause = chunk_duration(chunk_frames, sample_rate);
    float phase = 0.0f;
    while (state->running.load()) {
      const auto samples = generate_sine(chunk_frames, sample_rate, phase);
      AudioChunk chunk;
      chunk.bytes.reserve(samples.size() * 2);
      for (float s : samples) {
        append_pcm16(chunk.bytes, i16_from_f32_tone(s));
      }
      chunk.sample_rate = sample_rate;
      chunk.channels = 1;
      callback(std::move(chunk));

      std::unique_lock lock(state->mutex);
      state->wake.wait_for(lock, pause, [&] { return state->shutdown; });
    }
  } catch (const std::exception& e) {
    state->running.store(false);
    report_worker_failure(callback, e);
  } catch (...) {
    state->running.store(false);
    report_worker_failure(callback, std::runtime_error("unknown exception"));
  }
  {
    std::lock_guard lock(state->mutex);
    state->active = false;
  }
  callback = nullptr;
}

}  // namespace quillora::audio_engine
