#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace quillora::system_audio {

// One capturable source as `list_sources` reports it.
struct SystemAudioSource {
  std::string id;                        // the value a source filter names
  std::string name;                      // shown to the user
  std::optional<std::string> bundle_id;  // absent for the default output

  friend bool operator==(const SystemAudioSource&, const SystemAudioSource&) = default;
};

// What `start` is asked to capture.
struct AllSystemAudio {
  friend bool operator==(const AllSystemAudio&, const AllSystemAudio&) = default;
};
struct SourceFilter {
  std::string id;
  friend bool operator==(const SourceFilter&, const SourceFilter&) = default;
};
struct ApplicationsFilter {
  std::vector<std::string> applications;
  friend bool operator==(const ApplicationsFilter&, const ApplicationsFilter&) = default;
};
using SystemAudioFilter = std::variant<AllSystemAudio, SourceFilter, ApplicationsFilter>;

// The format `start` is asked to deliver. The application always asks for 16000 Hz, 1, 16.
struct AudioFormat {
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  std::uint16_t bits_per_sample = 16;
};

// Events of a capture, delivered on the backend's capture thread.
struct audio_event {
  std::vector<std::uint8_t> bytes;  // mono s16le at the requested rate; never empty
};
struct stopped_event {
  std::string reason;  // "stopped"
};
struct error_event {
  std::string text;  // the SystemAudioError text; no event follows
};
using SystemAudioEvent = std::variant<audio_event, stopped_event, error_event>;

using system_audio_callback = std::function<void(SystemAudioEvent)>;

class SystemAudioError {
 public:
  enum class kind {
    permission_denied,
    already_running,
    not_running,
    no_sources,
    source_not_found,
    platform,
    configuration
  };

  SystemAudioError() = default;  // needed by result<>; an empty platform error

  static SystemAudioError permission_denied(std::string detail) {
    return {kind::permission_denied, std::move(detail)};
  }
  static SystemAudioError already_running() { return {kind::already_running, {}}; }
  static SystemAudioError not_running() { return {kind::not_running, {}}; }
  static SystemAudioError no_sources() { return {kind::no_sources, {}}; }
  static SystemAudioError source_not_found(std::string id) {
    return {kind::source_not_found, std::move(id)};
  }
  static SystemAudioError platform(std::string detail) {
    return {kind::platform, std::move(detail)};
  }
  static SystemAudioError configuration(std::string detail) {
    return {kind::configuration, std::move(detail)};
  }

  kind which() const noexcept { return m_kind; }
  const std::string& detail() const noexcept { return m_detail; }
  std::string text() const;

  friend bool operator==(const SystemAudioError&, const SystemAudioError&) = default;

 private:
  SystemAudioError(kind k, std::string detail) : m_kind(k), m_detail(std::move(detail)) {}

  kind m_kind = kind::platform;
  std::string m_detail;
};

[[noreturn]] void throw_exception_from_error(const SystemAudioError& error,
                                             const boost::source_location& loc);

template <class T>
using system_audio_result = boost::system::result<T, SystemAudioError>;

enum class PermissionStatus { granted, denied, unknown };

// Loopback capture of what the machine plays. Used through an owning pointer; every operation is
// safe to call from any thread. `stop` waits for the capture thread, which delivers the Stopped
// event before `stop` returns: never call `stop` holding a lock that the callback takes.
class SystemAudioBackend {
 public:
  virtual ~SystemAudioBackend() = default;

  virtual system_audio_result<std::vector<SystemAudioSource>> list_sources() = 0;
  // Takes the filter and the callback; on any refusal the callback is released uncalled.
  virtual system_audio_result<void> start(SystemAudioFilter filter, AudioFormat format,
                                          system_audio_callback callback) = 0;
  virtual system_audio_result<void> stop() = 0;
  virtual PermissionStatus permission_status() = 0;
  virtual bool request_permission() = 0;
};

}  // namespace quillora::system_audio
