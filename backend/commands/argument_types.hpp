#pragma once

// Argument types that the pages send whose JSON form lives with the page payloads: the command
// layer reads them with the same tables the payloads are written and read with.
#include "backend/app_shell/page_payloads.hpp"

namespace quillora::commands {

using app_shell::SubtitlePreferences;
using app_shell::TtsOutputRoute;

}  // namespace quillora::commands
