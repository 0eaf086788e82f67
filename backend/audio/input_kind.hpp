#pragma once

#include <string_view>

namespace quillora::audio {

// The audio inputs that feed a session, in their declared order.
enum class InputKind { microphone, system };

// "microphone" or "system": the form the pages see.
constexpr std::string_view input_kind_name(InputKind kind) noexcept {
  return kind == InputKind::microphone ? "microphone" : "system";
}

}  // namespace quillora::audio
