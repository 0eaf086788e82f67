#pragma once

// Scripted capture sources for the controller suite: a microphone and a system-audio backend whose
// starts, stops and events the test drives, and a gate that holds a stop open.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio-engine/capture_source.hpp"
#include "system-audio/system_audio_backend.hpp"

namespace quillora::audio::testing_support {

using audio_engine::CaptureError;
using audio_engine::CaptureEvent;
using system_audio::SystemAudioError;
using system_audio::SystemAudioEvent;

// Holds a fake's stop open: the stop calls `pass()`, which reports its arrival and waits until the
// test calls `open()`. Once open, every later stop passes at once.
struct stop_gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;  // guarded by mutex
  bool opened = false;   // guarded by mutex

  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return opened; });
  }
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return entered; });
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
};

// ---- a scripted microphone ----

struct mic_script {
  std::mutex mutex;
  std::optional<CaptureError> start_error;
  std::optional<CaptureError> stop_error;
  std::uint32_t rate = 16000;
  std::vector<CaptureEvent> during_start;   // delivered before start returns, from another thread
  std::vector<CaptureEvent> during_stop;    // delivered inside stop, from another thread
  std::shared_ptr<stop_gate> gate;          // when set, every stop passes it first
  audio_engine::capture_callback callback;  // the latest start's
  const void* latest = nullptr;             // the source that started last
  int built = 0;
  int stops = 0;
  bool running = false;

  // Fires an event from a thread of its own, as a capture thread would.
  void fire(CaptureEvent event) {
    audio_engine::capture_callback cb;
    {
      std::lock_guard lock(mutex);
      cb = callback;
    }
    std::thread([&] { cb(std::move(event)); }).join();
  }
};

class fake_microphone final : public audio_engine::CaptureSource {
 public:
  explicit fake_microphone(std::shared_ptr<mic_script> s) : m_script(std::move(s)) {}
  audio_engine::capture_result<void> start(audio_engine::capture_callback callback) override {
    std::vector<CaptureEvent> early;
    {
      std::lock_guard lock(m_script->mutex);
      if (m_script->start_error) {
        return *m_script->start_error;
      }
      m_callback = callback;
      m_script->callback = std::move(callback);
      m_script->latest = this;
      m_script->running = true;
      early = m_script->during_start;
    }
    for (auto& e : early) {
      m_script->fire(std::move(e));
    }
    return {};
  }
  // The events during the stop go to this source's own callback, on a thread of their own.
  audio_engine::capture_result<void> stop() override {
    std::shared_ptr<stop_gate> gate;
    {
      std::lock_guard lock(m_script->mutex);
      gate = m_script->gate;
    }
    if (gate) {
      gate->pass();
    }
    std::vector<CaptureEvent> late;
    {
      std::lock_guard lock(m_script->mutex);
      ++m_script->stops;
      late = m_script->during_stop;
    }
    for (auto& e : late) {
      std::thread([&] { m_callback(std::move(e)); }).join();
    }
    std::lock_guard lock(m_script->mutex);
    m_callback = nullptr;
    if (m_script->latest == this) {
      m_script->running = false;
      m_script->callback = nullptr;
    }
    if (m_script->stop_error) {
      return *m_script->stop_error;
    }
    return {};
  }
  audio_engine::capture_result<bool> is_running() const override {
    std::lock_guard lock(m_script->mutex);
    return m_script->running;
  }
  std::uint32_t sample_rate() const override {
    std::lock_guard lock(m_script->mutex);
    return m_script->rate;
  }
  const audio_engine::CaptureConfig& config() const override { return m_config; }

 private:
  std::shared_ptr<mic_script> m_script;
  audio_engine::CaptureConfig m_config{};
  audio_engine::capture_callback m_callback;
};

// ---- a scripted system-audio backend ----

struct system_script {
  std::mutex mutex;
  std::optional<SystemAudioError> start_error;
  std::optional<SystemAudioError> stop_error;
  std::optional<SystemAudioError> list_error;
  bool permission_request = true;
  system_audio::PermissionStatus permission = system_audio::PermissionStatus::granted;
  std::vector<SystemAudioEvent> during_start;
  std::shared_ptr<stop_gate> gate;               // when set, every stop passes it first
  system_audio::system_audio_callback callback;  // the latest start's
  const void* latest = nullptr;                  // the backend that started last
  std::vector<system_audio::SystemAudioFilter> filters;
  std::vector<system_audio::AudioFormat> formats;
  int built = 0;
  int stops = 0;
  bool ended = false;  // the latest capture's thread is gone (ended on its own or stopped)

  void fire(SystemAudioEvent event) {
    system_audio::system_audio_callback cb;
    {
      std::lock_guard lock(mutex);
      cb = callback;
    }
    std::thread([&] { cb(std::move(event)); }).join();
  }
};

class fake_system_audio final : public system_audio::SystemAudioBackend {
 public:
  explicit fake_system_audio(std::shared_ptr<system_script> s) : m_script(std::move(s)) {}
  system_audio::system_audio_result<std::vector<system_audio::SystemAudioSource>> list_sources()
      override {
    std::lock_guard lock(m_script->mutex);
    if (m_script->list_error) {
      return *m_script->list_error;
    }
    return std::vector<system_audio::SystemAudioSource>{
        {"default-output", "Default system audio", std::nullopt}};
  }
  system_audio::system_audio_result<void> start(
      system_audio::SystemAudioFilter filter, system_audio::AudioFormat format,
      system_audio::system_audio_callback callback) override {
    std::vector<SystemAudioEvent> early;
    {
      std::lock_guard lock(m_script->mutex);
      if (m_script->start_error) {
        return *m_script->start_error;
      }
      m_script->filters.push_back(std::move(filter));
      m_script->formats.push_back(format);
      m_callback = callback;
      m_script->callback = std::move(callback);
      m_script->latest = this;
      m_script->ended = false;
      early = m_script->during_start;
    }
    for (auto& e : early) {
      m_script->fire(std::move(e));
    }
    return {};
  }
  // Like the real backend: the capture thread delivers Stopped to this backend's callback before
  // stop returns, unless the capture already ended.
  system_audio::system_audio_result<void> stop() override {
    std::shared_ptr<stop_gate> gate;
    {
      std::lock_guard lock(m_script->mutex);
      gate = m_script->gate;
    }
    if (gate) {
      gate->pass();
    }
    bool deliver = true;
    {
      std::lock_guard lock(m_script->mutex);
      ++m_script->stops;
      if (m_script->latest == this) {
        deliver = !m_script->ended;
        m_script->ended = true;
      }
    }
    if (deliver) {
      std::thread([&] { m_callback(system_audio::stopped_event{"stopped"}); }).join();
    }
    std::lock_guard lock(m_script->mutex);
    m_callback = nullptr;
    if (m_script->latest == this) {
      m_script->callback = nullptr;
    }
    if (m_script->stop_error) {
      return *m_script->stop_error;
    }
    return {};
  }
  system_audio::PermissionStatus permission_status() override {
    std::lock_guard lock(m_script->mutex);
    return m_script->permission;
  }
  bool request_permission() override {
    std::lock_guard lock(m_script->mutex);
    return m_script->permission_request;
  }

 private:
  std::shared_ptr<system_script> m_script;
  system_audio::system_audio_callback m_callback;
};

}  // namespace quillora::audio::testing_support
