#pragma once

// Argument types that the pages send whose JSON form lives with their owners (the page payloads,
// text-to-speech): the command layer reads them with the same tables they are written and read
// with.
#include "backend/page_protocol/page_payloads.hpp"
#include "backend/tts/tts_status.hpp"

namespace quillora::commands {

using page_protocol::SubtitlePreferences;
using tts::TtsOutputRoute;

}  // namespace quillora::commands
