// The audio input layer over libpulse: the server's default source, opened in its own sample
// format, channel count and rate. A missing server or a missing default source is "no default
// input device". The layer's callbacks run on the connection's main-loop thread
// ("quillora-mic-pa").

#include <cstring>
#include <vector>

#include "audio-engine/audio_input.hpp"
#include "audio-engine/platform/linux/pulse_connection.hpp"

namespace quillora::audio_engine {
namespace {

// About 20 ms per buffer: the layer's default buffer size.
constexpr std::uint32_t k_fragment_ms = 20;

std::optional<sample_format> format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return sample_format::u8;
    // The server decodes companded samples to 16-bit linear for its clients.
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return sample_format::i16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return sample_format::f32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return sample_format::i32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return sample_format::i24;
    default:
      return std::nullopt;
  }
}

input_error stream_error_from(const pulse::stream_failure& failure) {
  switch (failure.code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONTERMINATED:
      return device_gone_error();
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
      return stream_config_not_supported_error();
    default:
      return backend_specific_error(failure.text);
  }
}

class pulse_input_stream final : public input_stream {
 public:
  pulse_input_stream(std::shared_ptr<pulse::connection> c, input_stream_request request)
      : m_connection(std::move(c)), m_request(std::move(request)) {
    const std::size_t sample_bytes = m_request.sample_type == stream_sample_type::f32 ? 4 : 2;
    m_frame_bytes = sample_bytes * m_request.channels;
  }

  ~pulse_input_stream() override {
    if (m_stream != nullptr) {
      pulse::release_stream(*m_connection, m_stream);
    }
  }

  input_result<void> connect(const std::string& device, const pa_channel_map& map) {
    pa_sample_spec spec;
    spec.format =
        m_request.sample_type == stream_sample_type::f32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec.channels = static_cast<std::uint8_t>(m_request.channels);
    spec.rate = m_request.sample_rate;
    if (!pa_sample_spec_valid(&spec)) {
      return stream_config_not_supported_error();
    }
    const auto fragment =
        static_cast<std::uint32_t>(pa_usec_to_bytes(k_fragment_ms * PA_USEC_PER_MSEC, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    auto stream =
        pulse::connect_record_stream(*m_connection, "microphone", spec, map, device, fragment,
                                     flags, pulse::clock::now() + pulse::k_setup_timeout);
    if (!stream) {
      return stream_error_from(stream.error());
    }
    pulse::loop_lock lock(*m_connection);
    m_stream = *stream;
    pa_stream_set_state_callback(m_stream, on_state, this);
    pa_stream_set_read_callback(m_stream, on_read, this);
    return {};
  }

  input_result<void> play() override {
    pa_operation* op;
    {
      pulse::loop_lock lock(*m_connection);
      if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        return play_device_gone_error();
      }
      op = pa_stream_cork(m_stream, 0, on_success, m_connection.get());
    }
    if (!m_connection->finish(op, pulse::clock::now() + pulse::k_setup_timeout)) {
      pulse::loop_lock lock(*m_connection);
      if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        return play_device_gone_error();
      }
      return backend_specific_error(
          m_connection->error_text("the sound server did not start the stream in time"));
    }
    return {};
  }

 private:
  static void on_success(pa_stream*, int, void* c) noexcept {
    static_cast<pulse::connection*>(c)->signal();
  }

  // Loop thread, loop lock held. Like every callback given to libpulse, nothing escapes it.
  static void on_state(pa_stream* s, void* self) noexcept {
    auto* me = static_cast<pulse_input_stream*>(self);
    me->m_connection->signal();
    const auto state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !me->m_failed) {
      me->m_failed = true;
      me->report(device_gone_error);
    }
  }

  // Loop thread, loop lock held. An exception while gathering or delivering a buffer ends the
  // stream's delivery: one error through the error callback, and later buffers are dropped.
  static void on_read(pa_stream* s, std::size_t, void* self) noexcept {
    auto* me = static_cast<pulse_input_stream*>(self);
    try {
      for (;;) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(s, &data, &size) < 0 || size == 0) {
          return;
        }
        if (data != nullptr && !me->m_failed) {
          const auto* bytes = static_cast<const std::uint8_t*>(data);
          me->m_pending.insert(me->m_pending.end(), bytes, bytes + size);
        }
        // A hole (no data) is skipped: the microphone has nothing to deliver for it.
        pa_stream_drop(s);
        if (!me->m_failed) {
          me->deliver();
        }
      }
    } catch (...) {
      if (!me->m_failed) {
        me->m_failed = true;
        me->m_pending.clear();
        me->report([] { return backend_specific_error("reading the stream failed"); });
      }
      // What is still readable is dropped on the next call; the stream stays until destroyed.
    }
  }

  // Hands the error that `make` builds to the error callback; if even that throws, there is
  // nobody left to tell.
  template <class Make>
  void report(Make make) noexcept {
    try {
      m_request.on_error(make());
    } catch (...) {}
  }

  // Hands over the whole frames gathered so far; a partial frame waits for the next fragment.
  void deliver() {
    const std::size_t frames = m_pending.size() / m_frame_bytes;
    if (frames == 0) {
      return;
    }
    const std::size_t bytes = frames * m_frame_bytes;
    const std::size_t samples = frames * m_request.channels;
    switch (m_request.sample_type) {
      case stream_sample_type::i16: {
        m_i16.resize(samples);
        std::memcpy(m_i16.data(), m_pending.data(), bytes);
        m_request.on_data(std::span<const std::int16_t>(m_i16));
        break;
      }
      case stream_sample_type::u16: {
        // The server has no unsigned 16-bit format: read signed and move the zero point.
        m_u16.resize(samples);
        std::memcpy(m_u16.data(), m_pending.data(), bytes);
        for (auto& s : m_u16) {
          s = static_cast<std::uint16_t>(s ^ 0x8000u);
        }
        m_request.on_data(std::span<const std::uint16_t>(m_u16));
        break;
      }
      case stream_sample_type::f32: {
        m_f32.resize(samples);
        std::memcpy(m_f32.data(), m_pending.data(), bytes);
        m_request.on_data(std::span<const float>(m_f32));
        break;
      }
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(bytes));
  }

  std::shared_ptr<pulse::connection> m_connection;
  input_stream_request m_request;
  std::size_t m_frame_bytes = 0;
  pa_stream* m_stream = nullptr;
  // Loop-thread state.
  bool m_failed = false;
  std::vector<std::uint8_t> m_pending;
  std::vector<std::int16_t> m_i16;
  std::vector<std::uint16_t> m_u16;
  std::vector<float> m_f32;
};

class pulse_input_device final : public input_device {
 public:
  pulse_input_device(std::shared_ptr<pulse::connection> c, pulse::device_description source)
      : m_connection(std::move(c)), m_source(std::move(source)) {}

  input_result<input_config> default_input_config() override {
    {
      pulse::loop_lock lock(*m_connection);
      if (!m_connection->good()) {
        return device_gone_error();
      }
    }
    const auto format = format_of(m_source.spec.format);
    if (!format) {
      return stream_type_not_supported_error();
    }
    return input_config{*format, m_source.spec.channels, m_source.spec.rate};
  }

  input_result<std::unique_ptr<input_stream>> build_input_stream(
      input_stream_request request) override {
    {
      pulse::loop_lock lock(*m_connection);
      if (!m_connection->good()) {
        return device_gone_error();
      }
    }
    if (request.channels == 0 || request.channels > PA_CHANNELS_MAX) {
      return invalid_argument_error();
    }
    pa_channel_map map = m_source.map;
    if (map.channels != request.channels) {
      pa_channel_map_init_extend(&map, static_cast<unsigned>(request.channels),
                                 PA_CHANNEL_MAP_DEFAULT);
    }
    auto stream = std::make_unique<pulse_input_stream>(m_connection, std::move(request));
    if (auto connected = stream->connect(m_source.name, map); !connected) {
      return connected.error();
    }
    return std::unique_ptr<input_stream>(std::move(stream));
  }

 private:
  std::shared_ptr<pulse::connection> m_connection;
  pulse::device_description m_source;
};

class pulse_input_host final : public audio_input_host {
 public:
  std::unique_ptr<input_device> default_input_device() override {
    const auto deadline = pulse::clock::now() + pulse::k_setup_timeout;
    auto c = pulse::connection::open("quillora microphone", "quillora-mic-pa", deadline);
    if (!c) {
      return nullptr;  // no sound server: no default input device
    }
    auto names = pulse::query_server(**c, deadline);
    if (!names || names->default_source.empty()) {
      return nullptr;
    }
    auto source = pulse::query_source(**c, names->default_source, deadline);
    if (!source || !source->has_value()) {
      return nullptr;
    }
    return std::make_unique<pulse_input_device>(std::move(*c), std::move(**source));
  }
};

}  // namespace

std::shared_ptr<audio_input_host> make_platform_audio_input_host() {
  return std::make_shared<pulse_input_host>();
}

}  // namespace quillora::audio_engine
