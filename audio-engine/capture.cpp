#include "audio-engine/capture.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "audio-engine/pcm.hpp"
#include "audio-engine/thread_name.hpp"

namespace quillora::audio_engine {
namespace detail {

// What `stop` (or the destructor) and the worker share: the wake-up that ends the worker's wait,
// and whether the worker's body ended by an exception (the worker "panicked").
struct microphone_worker_state {
  std::mutex mutex;
  std::condition_variable signal;
  bool woken = false;  // guarded by mutex
  std::atomic<bool> abnormal{false};

  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    signal.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex);
    signal.wait(lock, [&] { return woken; });
  }
};

}  // namespace detail

namespace {

using startup_report = capture_result<std::uint32_t>;

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Ends a stream whose chunk could not be delivered: later buffers are dropped, and the receiver
// hears of it once, as an Error event. Runs on the layer's thread; nothing escapes it.
void end_stream_with_error(const capture_callback& callback, std::atomic<bool>& failed,
                           const char* cause) noexcept {
  if (failed.exchange(true)) {
    return;
  }
  try {
    callback(capture_error_event{std::string("Microphone capture failed: ") + cause});
  } catch (...) {
    // The receiver could not take even the error: there is nobody left to tell.
  }
}

const char* describe(const std::exception& e) noexcept {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
}

std::optional<stream_sample_type> stream_type_for(sample_format format) {
  switch (format) {
    case sample_format::i16:
      return stream_sample_type::i16;
    case sample_format::u16:
      return stream_sample_type::u16;
    case sample_format::f32:
      return stream_sample_type::f32;
    default:
      return std::nullopt;
  }
}

void run_microphone_worker(std::shared_ptr<audio_input_host> host,
                           std::promise<startup_report> startup,
                           std::shared_ptr<const capture_callback> callback,
                           std::shared_ptr<detail::microphone_worker_state> state) {
  set_current_thread_name("quillora-microphone");
  try {
    auto opened = open_default_input(*host, std::move(callback));
    if (!opened) {
      startup.set_value(opened.error());
      return;
    }
    auto stream = std::move(opened->stream);
    if (auto played = stream->play(); !played) {
      startup.set_value(CaptureError::stream(played.error().text));
      stream.reset();
      return;
    }
    startup.set_value(opened->sample_rate);
    state->wait();
    // Destroying the stream stops capture and finishes the layer's callbacks; the shared event
    // callback goes with it.
    stream.reset();
  } catch (...) {
    state->abnormal.store(true);
  }
}

}  // namespace

capture_result<opened_input> open_default_input(audio_input_host& host,
                                                std::shared_ptr<const capture_callback> callback) {
  auto device = host.default_input_device();
  if (!device) {
    return CaptureError::device_not_found("default input device");
  }
  auto config = device->default_input_config();
  if (!config) {
    return CaptureError::config(config.error().text);
  }
  const auto sample_type = stream_type_for(config->format);
  if (!sample_type) {
    return CaptureError::config("unsupported input sample format: " +
                                std::string(sample_format_name(config->format)));
  }
  if (config->channels == 0) {
    return CaptureError::config("input device reported zero channels");
  }
  const std::uint16_t channels = config->channels;
  const std::uint32_t rate = config->sample_rate;

  input_stream_request request;
  request.sample_type = *sample_type;
  request.channels = channels;
  request.sample_rate = rate;
  // Both run on the layer's thread, at the root of a callback the layer makes: an exception from
  // the conversion or the receiver ends the stream's delivery with an Error event instead.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  request.on_data = [callback, channels, rate, failed](input_buffer buffer) noexcept {
    if (failed->load()) {
      return;
    }
    try {
      auto bytes = std::visit(
          overloaded{
              [&](std::span<const std::int16_t> s) { return pcm16_from_i16(s, channels); },
              [&](std::span<const std::uint16_t> s) { return pcm16_from_u16(s, channels); },
              [&](std::span<const float> s) { return pcm16_from_f32(s, channels); },
          },
          buffer);
      if (bytes.empty()) {
        return;
      }
      (*callback)(AudioChunk{std::move(bytes), rate, 1});
    } catch (const std::exception& e) {
      end_stream_with_error(*callback, *failed, describe(e));
    } catch (...) {
      end_stream_with_error(*callback, *failed, "unknown exception");
    }
  };
  request.on_error = [callback](input_error error) noexcept {
    try {
      (*callback)(capture_error_event{std::move(error.text)});
    } catch (...) {
      // The receiver could not take the error: there is nobody left to tell.
    }
  };

  auto stream = device->build_input_stream(std::move(request));
  if (!stream) {
    return CaptureError::stream(stream.error().text);
  }
  return opened_input{std::move(*stream), rate};
}

MicrophoneCapture::MicrophoneCapture(CaptureConfig config, std::shared_ptr<audio_input_host> host)
    : m_config(config), m_host(std::move(host)), m_sample_rate(config.sample_rate) {}

MicrophoneCapture::~MicrophoneCapture() {
  std::lock_guard lock(m_slot_mutex);
  if (m_worker) {
    m_worker->state->wake();
    m_worker->thread.detach();
    m_worker.reset();
  }
}

capture_result<void> MicrophoneCapture::start(capture_callback callback) {
  std::lock_guard lock(m_slot_mutex);
  if (m_worker) {
    return CaptureError::already_running();
  }
  auto shared_callback = std::make_shared<const capture_callback>(std::move(callback));
  std::promise<startup_report> startup;
  auto report = startup.get_future();
  auto state = std::make_shared<detail::microphone_worker_state>();

  std::thread thread;
  try {
    thread = std::thread(run_microphone_worker, m_host, std::move(startup),
                         std::move(shared_callback), state);
  } catch (const std::system_error& e) {
    return CaptureError::stream(e.what());
  }

  std::optional<startup_report> received;
  try {
    received.emplace(report.get());
  } catch (const std::future_error&) {
    // The worker ended without reporting.
  }
  if (received && received->has_value()) {
    m_sample_rate.store(received->value());
    m_worker.emplace(running_worker{std::move(state), std::move(thread)});
    return {};
  }
  thread.join();
  if (received) {
    return received->error();
  }
  return CaptureError::stream("microphone startup worker exited: receiving on a closed channel");
}

capture_result<void> MicrophoneCapture::stop() {
  std::optional<running_worker> worker;
  {
    std::lock_guard lock(m_slot_mutex);
    worker.swap(m_worker);
  }
  if (!worker) {
    return CaptureError::not_running();
  }
  worker->state->wake();
  worker->thread.join();
  if (worker->state->abnormal.load()) {
    return CaptureError::stream("microphone worker panicked");
  }
  return {};
}

capture_result<bool> MicrophoneCapture::is_running() const {
  std::lock_guard lock(m_slot_mutex);
  return m_worker.has_value();
}

}  // namespace quillora::audio_engine
