/*
 * Turns a CaptureError into its message, and into an exception when value() is called on a failed
 * result.
 */
#include "audio-engine/capture_source.hpp"

#include <stdexcept>

namespace quillora::audio_engine {

std::string CaptureError::text() const {
  switch (m_kind) {
    case kind::device_not_found:
      return "Device not found: " + m_detail;
    case kind::stream:
      return "Stream error: " + m_detail;
    case kind::config:
      return "Configuration error: " + m_detail;
    // The two state errors are built with an empty detail, so their texts stand alone.
    case kind::not_running:
      return "Capture not running";
    case kind::already_running:
      return "Capture already running";
  }
  return "Capture error";
}

void throw_exception_from_error(const CaptureError& error, const boost::source_location&) {
  throw std::runtime_error(error.text());
}

}  // namespace quillora::audio_engine
