#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "system-audio/mix_format.hpp"
#include "system-audio/system_audio_backend.hpp"

namespace quillora::system_audio {

// The text of a failing platform call, without the step's prefix (the capture loop adds it).
struct platform_error {
  std::string text;
};

template <class T>
using endpoint_result = boost::system::result<T, platform_error>;

// One packet of the endpoint: `frames` interleaved frames in the mix format at `data`, valid until
// `release_buffer`. A silent packet's data is not read.
struct loopback_packet {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;
};

// The platform side of loopback capture of the default output, as the portable capture loop
// drives it. Created, used and destroyed on the capture thread only (platform objects that are
// bound to the thread that made them live and die there). Destruction releases everything.
class loopback_endpoint {
 public:
  virtual ~loopback_endpoint() = default;

  // Reaches the default output device and reports its mix format. The error is complete (its text
  // names the failing step).
  virtual system_audio_result<mix_format> open() = 0;
  // Starts a shared-mode loopback stream in the mix format itself.
  virtual system_audio_result<void> start() = 0;
  // Frames in the next packet; 0 when none is ready.
  virtual endpoint_result<std::uint32_t> next_packet_size() = 0;
  virtual endpoint_result<loopback_packet> get_buffer() = 0;
  virtual endpoint_result<void> release_buffer(std::uint32_t frames) = 0;
  // Stops the stream; failures are of no interest at that point.
  virtual void stop() noexcept = 0;
};

// Called on the capture thread at the start of each capture; a failure (for example the
// platform's per-thread initialisation) ends the capture with that error.
using loopback_endpoint_factory =
    std::function<system_audio_result<std::unique_ptr<loopback_endpoint>>()>;

}  // namespace quillora::system_audio
