#pragma once

#include <memory>

#include "audio-engine/capture_source.hpp"
#include "backend/runtime/async_mutex.hpp"

// Where the application keeps the synthetic test tone while it plays. The tone is not one of the
// audio controller's sources: it never feeds a session, and its audio is thrown away.
namespace quillora::audio {

// Empty at start; holds the started tone between start_synthetic_capture and
// stop_synthetic_capture. The lock orders those two commands: a start holds it across the
// source's start, a stop only while it takes the source out. Lifetime: owned by the application
// state, which outlives every command task.
struct synthetic_capture_slot {
  runtime::async_mutex lock;
  std::unique_ptr<audio_engine::CaptureSource> source;  // guarded by lock
};

}  // namespace quillora::audio
