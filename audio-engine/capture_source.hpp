#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace quillora::audio_engine {

// The settings a capture source is built with. The application always uses {4096, 16000, 1}.
// Only the synthetic tone reads `chunk_frames`; the microphone reports `sample_rate` until its
// first successful start; no source reads `channels` (every chunk is mono).
struct CaptureConfig {
  std::uint64_t chunk_frames = 4096;
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;

  friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

// One block of captured sound: mono signed 16-bit little-endian PCM, 2 bytes per sample.
struct AudioChunk {
  std::vector<std::uint8_t> bytes;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

// A failure reported while a capture runs. The source keeps its running state; the receiver
// decides what happens next.
struct capture_error_event {
  std::string text;
};

using CaptureEvent = std::variant<AudioChunk, capture_error_event>;

// Called on the source's own capture threads, once per chunk and once per error. It must return
// quickly: it holds up the thread that called it.
using capture_callback = std::function<void(CaptureEvent)>;

// The error of every capture-source operation. `text()` is the message that goes into the
// application error.
class CaptureError {
 public:
  enum class kind { device_not_found, stream, config, not_running, already_running };

  CaptureError() = default;  // needed by result<>; an empty stream error

  static CaptureError device_not_found(std::string detail) {
    return {kind::device_not_found, std::move(detail)};
  }
  static CaptureError stream(std::string detail) { return {kind::stream, std::move(detail)}; }
  static CaptureError config(std::string detail) { return {kind::config, std::move(detail)}; }
  static CaptureError not_running() { return {kind::not_running, {}}; }
  static CaptureError already_running() { return {kind::already_running, {}}; }

  kind which() const noexcept { return m_kind; }
  const std::string& detail() const noexcept { return m_detail; }
  std::string text() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(kind k, std::string detail) : m_kind(k), m_detail(std::move(detail)) {}

  kind m_kind = kind::stream;
  std::string m_detail;
};

// Lets `result<T, CaptureError>::value()` throw when it holds an error (a broken invariant).
[[noreturn]] void throw_exception_from_error(const CaptureError& error,
                                             const boost::source_location& loc);

template <class T>
using capture_result = boost::system::result<T, CaptureError>;

// A source of mono 16-bit chunks (microphone, synthetic tone), used through an owning pointer.
// Every operation is safe to call from any thread while others run: implementations keep their
// mutable state behind their own locks and atomics, so one thread may stop a source while another
// asks whether it runs.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Starts the capture. A started source refuses with AlreadyRunning and releases the callback
  // without calling it. On success the source keeps the callback until its capture ends.
  virtual capture_result<void> start(capture_callback callback) = 0;
  // NotRunning when the source was not started.
  virtual capture_result<void> stop() = 0;
  virtual capture_result<bool> is_running() const = 0;
  // The rate that the source's chunks carry.
  virtual std::uint32_t sample_rate() const = 0;
  virtual const CaptureConfig& config() const = 0;
};

}  // namespace quillora::audio_engine
