#include "audio-engine/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace quillora::audio_engine {

void set_current_thread_name(std::string_view name) noexcept {
  // Linux allows 15 characters plus the terminator.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace quillora::audio_engine
