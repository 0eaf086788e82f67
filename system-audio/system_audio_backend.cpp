/*
 * Gives a SystemAudioError its readable text and its form as an exception.
 */
#include "system-audio/system_audio_backend.hpp"

#include <stdexcept>

namespace quillora::system_audio {

std::string SystemAudioError::text() const {
  switch (m_kind) {
    case kind::permission_denied:
      return "Permission denied: " + m_detail;
    case kind::already_running:
      return "Capture already running";
    case kind::not_running:
      return "Capture not running";
    case kind::no_sources:
      return "No audio sources available";
    case kind::source_not_found:
      return "Source not found: " + m_detail;
    case kind::platform:
      return "Platform error: " + m_detail;
    case kind::configuration:
      return "Configuration error: " + m_detail;
  }
  // Reached only by a value outside the enumeration.
  return "System audio error";
}

// boost::system::result finds this function by argument-dependent lookup when value() is called on
// an error. The exception carries the text alone, so the kind is lost.
void throw_exception_from_error(const SystemAudioError& error, const boost::source_location&) {
  throw std::runtime_error(error.text());
}

}  // namespace quillora::system_audio
