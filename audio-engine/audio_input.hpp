#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/system/result.hpp>

namespace quillora::audio_engine {

// The audio input layer: the platform's microphone interface, reduced to the five roles the
// microphone needs (default device, its default configuration, building a stream for one sample
// type, playing it, destroying it). Linux: libpulse (platform/linux); tests: a fake layer.

enum class sample_format { i8, i16, i24, i32, i64, u8, u16, u32, u64, f32, f64 };

// The layer's short name of a format: the kind's letter (i, u, f) and the bit width, e.g. "f64".
std::string_view sample_format_name(sample_format format) noexcept;

// The sample types a stream can be built for.
enum class stream_sample_type { i16, u16, f32 };

// A failure of the layer, carrying the text that reaches the user.
struct input_error {
  std::string text;

  friend bool operator==(const input_error&, const input_error&) = default;
};

// The layer's texts, by what went wrong.
input_error device_gone_error();  // the device went away (configuration, build, running stream)
input_error stream_type_not_supported_error();    // default configuration
input_error stream_config_not_supported_error();  // building the stream
input_error invalid_argument_error();             // building the stream
input_error stream_id_overflow_error();           // building the stream
input_error play_device_gone_error();             // playing the stream
input_error backend_specific_error(std::string_view description);

template <class T>
using input_result = boost::system::result<T, input_error>;

[[noreturn]] void throw_exception_from_error(const input_error& error,
                                             const boost::source_location& loc);

struct input_config {
  sample_format format = sample_format::f32;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// One buffer of interleaved samples, of the type the stream was built for. Valid only during the
// data callback.
using input_buffer = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                  std::span<const float>>;

// Both callbacks run on a thread of the layer's own, never on the caller's. A layer catches at the
// root of every callback it receives from the platform: an exception there (its own buffers) is
// reported once through `on_error`, and the stream then delivers nothing more.
using input_data_callback = std::function<void(input_buffer)>;
using input_error_callback = std::function<void(input_error)>;

struct input_stream_request {
  stream_sample_type sample_type = stream_sample_type::f32;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  input_data_callback on_data;
  input_error_callback on_error;
};

// A built input stream. Destroying it stops capture; once the destructor has returned no callback
// runs any more. Must not be destroyed from inside one of its own callbacks.
class input_stream {
 public:
  virtual ~input_stream() = default;
  virtual input_result<void> play() = 0;
};

class input_device {
 public:
  virtual ~input_device() = default;
  virtual input_result<input_config> default_input_config() = 0;
  // Builds a stream with the layer's default buffer size and no time limit on the callbacks.
  virtual input_result<std::unique_ptr<input_stream>> build_input_stream(
      input_stream_request request) = 0;
};

// The default host of the layer.
class audio_input_host {
 public:
  virtual ~audio_input_host() = default;
  // The default input device, or null when there is none (also when no sound server answers).
  virtual std::unique_ptr<input_device> default_input_device() = 0;
};

// The platform's layer. Every wait inside it is bounded.
std::shared_ptr<audio_input_host> make_platform_audio_input_host();

}  // namespace quillora::audio_engine
