#pragma once

// libpulse plumbing shared by the microphone layer and the system-audio loopback back end.
// Platform-only header: include it from platform/linux sources only.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

namespace quillora::audio_engine::pulse {

using clock = std::chrono::steady_clock;

// Bound on every libpulse set-up wait (connect, queries, stream connect, uncork).
inline constexpr std::chrono::milliseconds k_setup_timeout{2000};

// A connected context on a threaded main loop of its own. Every wait is bounded by a deadline;
// callbacks run on the loop's thread with the loop lock held and wake waiters through `signal`.
// Every callback given to libpulse catches at its root (an exception must never unwind into the
// library): a query whose answer could not be taken fails with a text. Destroy every stream of the
// connection first, and never destroy the connection from the loop thread.
class connection {
 public:
  // Connects to the server the environment names (PULSE_SERVER, XDG_RUNTIME_DIR); never starts
  // one. The loop's thread is named `thread_name` (at most 15 characters). The error is a short
  // text such as "Connection refused".
  static boost::system::result<std::shared_ptr<connection>, std::string> open(
      const char* app_name, const char* thread_name, clock::time_point deadline);
  ~connection();

  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  pa_threaded_mainloop* loop() const noexcept { return m_loop; }
  pa_context* context() const noexcept { return m_context; }

  // Wakes every `wait_until`. Callable from any thread, with or without the loop lock.
  void signal() noexcept;

  // Waits until `pred`, evaluated with the loop lock held, is true or the deadline passes.
  // Returns the last value of `pred`. Must be called without the loop lock.
  template <class Pred>
  bool wait_until(clock::time_point deadline, Pred pred) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(m_mutex);
        seen = m_events;
      }
      bool done;
      {
        pa_threaded_mainloop_lock(m_loop);
        done = pred();
        pa_threaded_mainloop_unlock(m_loop);
      }
      if (done) {
        return true;
      }
      std::unique_lock lock(m_mutex);
      if (!m_cv.wait_until(lock, deadline, [&] { return m_events != seen; })) {
        lock.unlock();
        pa_threaded_mainloop_lock(m_loop);
        done = pred();
        pa_threaded_mainloop_unlock(m_loop);
        return done;
      }
    }
  }

  // Waits for `op` (started with the loop lock held, then released) to finish; on timeout the
  // operation is cancelled, so its callback never runs afterwards. Takes over the reference.
  bool finish(pa_operation* op, clock::time_point deadline);

  // The text of the context's last error, or `fallback` when it has none. Needs the loop lock.
  std::string error_text(const char* fallback) const;

  // True while the context is connected. Needs the loop lock.
  bool good() const;

 private:
  connection() = default;
  static void on_state(pa_context* context, void* self) noexcept;

  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::uint64_t m_events = 0;  // guarded by m_mutex
};

// Holds the loop lock for a scope.
class loop_lock {
 public:
  explicit loop_lock(const connection& c) : m_loop(c.loop()) { pa_threaded_mainloop_lock(m_loop); }
  ~loop_lock() { pa_threaded_mainloop_unlock(m_loop); }
  loop_lock(const loop_lock&) = delete;
  loop_lock& operator=(const loop_lock&) = delete;

 private:
  pa_threaded_mainloop* m_loop;
};

struct server_names {
  std::string default_sink;
  std::string default_source;
};

struct device_description {
  std::string name;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source;  // sinks only
};

boost::system::result<server_names, std::string> query_server(connection& c,
                                                              clock::time_point deadline);
// Nothing when the server has no such device.
boost::system::result<std::optional<device_description>, std::string> query_sink(
    connection& c, const std::string& name, clock::time_point deadline);
boost::system::result<std::optional<device_description>, std::string> query_source(
    connection& c, const std::string& name, clock::time_point deadline);

// A record stream on `device`, connected and ready (or corked and ready with PA_STREAM_START_CORKED
// in `flags`). Its state callback only wakes waiters of the connection; callers may replace it.
// The error carries libpulse's error number (0 for a timeout) and its text.
struct stream_failure {
  int code = 0;
  std::string text;
};
boost::system::result<pa_stream*, stream_failure> connect_record_stream(
    connection& c, const char* name, const pa_sample_spec& spec, const pa_channel_map& map,
    const std::string& device, std::uint32_t fragment_bytes, pa_stream_flags_t flags,
    clock::time_point deadline);

// Disconnects and releases a stream after clearing its callbacks, so none runs afterwards.
void release_stream(connection& c, pa_stream* stream);

}  // namespace quillora::audio_engine::pulse
