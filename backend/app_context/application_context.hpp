#pragma once

#include "shell/application.hpp"

// The description the platform shell is built from: identity, the three windows, the icon, the
// local origin's answers over the embedded assets (with the page policy) and the grants.
namespace quillora::app_context {

// Cheap to call; holds no state. `serve` and `is_allowed` are thread-safe.
[[nodiscard]] shell::application_description make_application_description();

}  // namespace quillora::app_context
