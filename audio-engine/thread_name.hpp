#pragma once

#include <string_view>

namespace quillora::audio_engine {

// Names the calling thread for debuggers and `ps` (the platform may cut long names short).
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace quillora::audio_engine
