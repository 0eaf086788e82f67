// Loopback of the default output on Linux: the monitor source of the PulseAudio server's default
// sink, recorded as 32-bit float in the sink's own channel count, channel map and rate, so the
// server neither remixes nor resamples. The portable capture loop does the rest. The connection's
// main loop runs on a thread of its own ("quillora-sys-pa"); only its query and state callbacks
// run there.

#include <cstring>
#include <vector>

#include "audio-engine/platform/linux/pulse_connection.hpp"
#include "system-audio/loopback_capture.hpp"

namespace quillora::system_audio {
namespace {

namespace pulse = audio_engine::pulse;

// About 10 ms per packet, like the shared-mode loopback period on Windows.
constexpr std::uint32_t k_packet_ms = 10;

// Calls must come in the order open, start, then the packet calls: start reads the sink that open
// stored, and the packet calls use the stream that start connected. Received bytes pass through
// m_pending, which evens out fragments that end inside a frame, into m_packet, which the caller
// reads.
class pulse_loopback_endpoint final : public loopback_endpoint {
 public:
  ~pulse_loopback_endpoint() override {
    // The stream is null when start was not reached or failed. Members are destroyed after this
    // body, so the connection is still there for the release.
    if (m_stream != nullptr) {
      pulse::release_stream(*m_connection, m_stream);
    }
  }

  system_audio_result<mix_format> open() override {
    // One deadline covers connecting and both queries, so a slow first step leaves less time for
    // the next ones.
    const auto deadline = pulse::clock::now() + pulse::k_setup_timeout;
    auto c = pulse::connection::open("quillora system audio", "quillora-sys-pa", deadline);
    if (!c) {
      return SystemAudioError::platform("Default output endpoint failed: " + c.error());
    }
    m_connection = std::move(*c);
    const auto names = pulse::query_server(*m_connection, deadline);
    if (!names) {
      return SystemAudioError::platform("Default output endpoint failed: " + names.error());
    }
    if (names->default_sink.empty()) {
      return SystemAudioError::platform(
          "Default output endpoint failed: the sound server has no default output");
    }
    auto sink = pulse::query_sink(*m_connection, names->default_sink, deadline);
    if (!sink) {
      return SystemAudioError::platform("GetMixFormat failed: " + sink.error());
    }
    // Two cases share this error: the query succeeded without finding the sink, or the sink was
    // found but names no monitor source to record from.
    if (!sink->has_value() || (*sink)->monitor_source.empty()) {
      return SystemAudioError::platform("Default output endpoint failed: the default output " +
                                        names->default_sink + " has no monitor");
    }
    m_sink = std::move(**sink);
    // Describes what start will ask the server for, not the sink's own sample format, so the tag
    // and the 32 bits must stay in step with PA_SAMPLE_FLOAT32NE there.
    mix_format format;
    format.format_tag = k_format_tag_ieee_float;
    format.channels = m_sink.spec.channels;
    format.sample_rate = m_sink.spec.rate;
    format.bits_per_sample = 32;
    // Four bytes per float sample: a stereo frame is 8 bytes, a six-channel one 24.
    m_frame_bytes = std::size_t{4} * m_sink.spec.channels;
    return format;
  }

  system_audio_result<void> start() override {
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.channels = m_sink.spec.channels;
    spec.rate = m_sink.spec.rate;
    // At 48000 Hz stereo, 10 ms is 480 frames of 8 bytes, so 3840 bytes.
    const auto packet =
        static_cast<std::uint32_t>(pa_usec_to_bytes(k_packet_ms * PA_USEC_PER_MSEC, &spec));
    // The first flag lets the server tune the source's latency to the requested packet size; the
    // second keeps the stream from being moved to another source, whose format could differ from
    // the one open reported.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    auto stream = pulse::connect_record_stream(*m_connection, "system audio", spec, m_sink.map,
                                               m_sink.monitor_source, packet, flags,
                                               pulse::clock::now() + pulse::k_setup_timeout);
    if (!stream) {
      return SystemAudioError::platform("Loopback stream failed: " + stream.error().text);
    }
    m_stream = *stream;
    return {};
  }

  endpoint_result<std::uint32_t> next_packet_size() override {
    // The main loop thread works on the same stream, so its state and its queue are read under the
    // loop lock.
    pulse::loop_lock lock(*m_connection);
    if (auto failed = stream_failure()) {
      return *failed;
    }
    const std::size_t readable = pa_stream_readable_size(m_stream);
    // PulseAudio reports failure here as the largest size_t, which must be caught before it is
    // added to the pending bytes.
    if (readable == static_cast<std::size_t>(-1)) {
      return platform_error{m_connection->error_text("the monitor stream is not readable")};
    }
    // Bytes left from a split frame count too: for stereo, 4 pending and 12 readable bytes make 2
    // frames. This covers the whole queue, whereas get_buffer takes one fragment and can return
    // fewer frames.
    return static_cast<std::uint32_t>((m_pending.size() + readable) / m_frame_bytes);
  }

  endpoint_result<loopback_packet> get_buffer() override {
    pulse::loop_lock lock(*m_connection);
    if (auto failed = stream_failure()) {
      return *failed;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    // Peeking leaves the fragment in the queue. A size of 0 means there is nothing to take, and
    // then nothing may be dropped either; a null pointer with a size is a hole.
    if (pa_stream_peek(m_stream, &data, &size) < 0) {
      return platform_error{m_connection->error_text("reading the monitor stream failed")};
    }
    if (size > 0) {
      // A hole goes out as a silent packet only when it starts and ends on a frame boundary.
      // Otherwise its zeros join the pending bytes, so that later samples stay on their channels.
      if (data == nullptr && m_pending.empty() && size % m_frame_bytes == 0) {
        // A hole in the stream: as many silent frames.
        pa_stream_drop(m_stream);
        return loopback_packet{nullptr, static_cast<std::uint32_t>(size / m_frame_bytes), true};
      }
      if (data == nullptr) {
        m_pending.insert(m_pending.end(), size, 0);  // 0.0f is all zero bytes
      } else {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        m_pending.insert(m_pending.end(), bytes, bytes + size);
      }
      // Dropped after the copy, because the peeked pointer is not valid beyond this call.
      pa_stream_drop(m_stream);
    }
    // Whole frames go out; a partial frame waits for the next fragment.
    const std::size_t frames = m_pending.size() / m_frame_bytes;
    // Copied out before the erase, since the caller reads from m_packet until the next get_buffer.
    // With 20 stereo bytes pending, 16 go out as 2 frames and 4 stay.
    m_packet.assign(m_pending.begin(),
                    m_pending.begin() + static_cast<std::ptrdiff_t>(frames * m_frame_bytes));
    m_pending.erase(m_pending.begin(),
                    m_pending.begin() + static_cast<std::ptrdiff_t>(frames * m_frame_bytes));
    return loopback_packet{m_packet.data(), static_cast<std::uint32_t>(frames), false};
  }

  endpoint_result<void> release_buffer(std::uint32_t) override {
    return {};
  }  // get_buffer copied and dropped it

  void stop() noexcept override {
    if (m_stream == nullptr) {
      return;
    }
    pulse::loop_lock lock(*m_connection);
    // The cork request is sent without waiting for the server's answer; the unref gives up our
    // reference to the operation and does not cancel it.
    if (pa_operation* op = pa_stream_cork(m_stream, 1, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

 private:
  // Needs the loop lock.
  std::optional<platform_error> stream_failure() const {
    if (pa_stream_get_state(m_stream) == PA_STREAM_READY) {
      return std::nullopt;
    }
    return platform_error{m_connection->error_text("the monitor stream ended")};
  }

  std::shared_ptr<pulse::connection> m_connection;
  pulse::device_description m_sink;
  pa_stream* m_stream = nullptr;
  // Divisor of the packet calls, set by open from the channel count.
  std::size_t m_frame_bytes = 4;
  // Between calls this holds less than one frame.
  std::vector<std::uint8_t> m_pending;
  std::vector<std::uint8_t> m_packet;
};

}  // namespace

// Passes on a factory, so nothing connects to the sound server here; that happens in the
// endpoint's open.
std::unique_ptr<SystemAudioBackend> make_platform_system_audio() {
  return std::make_unique<LoopbackSystemAudio>(
      []() -> system_audio_result<std::unique_ptr<loopback_endpoint>> {
        return std::unique_ptr<loopback_endpoint>(std::make_unique<pulse_loopback_endpoint>());
      });
}

std::string_view platform_system_audio_label() {
  return "PulseAudio Monitor";
}

}  // namespace quillora::system_audio
