/*
 * Supplies the wording of the input layer's failures and the short names of its sample formats.
 * Capture code copies these texts into a CaptureError or an error event, so a change here changes
 * what the user reads.
 */
#include "audio-engine/audio_input.hpp"

#include <stdexcept>

namespace quillora::audio_engine {

std::string_view sample_format_name(sample_format format) noexcept {
  switch (format) {
    case sample_format::i8:
      return "i8";
    case sample_format::i16:
      return "i16";
    case sample_format::i24:
      return "i24";
    case sample_format::i32:
      return "i32";
    case sample_format::i64:
      return "i64";
    case sample_format::u8:
      return "u8";
    case sample_format::u16:
      return "u16";
    case sample_format::u32:
      return "u32";
    case sample_format::u64:
      return "u64";
    case sample_format::f32:
      return "f32";
    case sample_format::f64:
      return "f64";
  }
  // Reached only by a value outside the enumerators, for example one produced by a cast.
  return "unknown";
}

// Building the string can throw, so the PulseAudio stream calls this inside the try block of its
// report method.
input_error device_gone_error() {
  return {"The requested device is no longer available. For example, it has been unplugged."};
}

input_error stream_type_not_supported_error() {
  return {"The requested stream type is not supported by the device."};
}

input_error stream_config_not_supported_error() {
  return {"The requested stream configuration is not supported by the device."};
}

input_error invalid_argument_error() {
  return {"The requested device does not support this capability (invalid argument)"};
}

input_error stream_id_overflow_error() {
  return {"Adding a new stream ID would cause an overflow"};
}

input_error play_device_gone_error() {
  return {"the device associated with the stream is no longer available"};
}

input_error backend_specific_error(std::string_view description) {
  return {"A backend-specific error has occurred: " + std::string(description)};
}

// Boost.System calls this when value() is used on a failed result.
void throw_exception_from_error(const input_error& error, const boost::source_location&) {
  throw std::runtime_error(error.text);
}

}  // namespace quillora::audio_engine
