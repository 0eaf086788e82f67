#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "backend/commands/command_item.hpp"
#include "backend/commands/replies.hpp"

// The bodies of the synchronous commands that need nothing of the application: they run on the
// thread that delivered the request, never wait and keep no state. (set_controls_mode and
// apply_subtitle_preferences, synchronous too, are in window_commands.hpp.) Each reads its
// arguments in the command table's order and answers the first refusal.
namespace quillora::commands {

// Where a page's diagnostic line goes: scope and message as the page sent them.
using diagnostic_writer = std::function<void(std::string scope, std::string message)>;

// `scope`: text, `message`: text. Hands both unchanged (not checked, shortened or redacted) to
// `writer`, by default error::write_diagnostic_log; replies null.
command_reply diagnostic_log(const invoke_request& request, const diagnostic_writer& writer);
command_reply diagnostic_log(const invoke_request& request);

// The platform's capabilities, with the label of the system-audio back end this build runs; the
// payload is not looked at.
command_reply get_platform_capabilities(const invoke_request& request);

// `request`: TranslationRequest. The demo translation, stamped with `now` (the system clock's
// time in the overload without it).
command_reply translate_mock(const invoke_request& request,
                             std::chrono::system_clock::time_point now);
command_reply translate_mock(const invoke_request& request);

}  // namespace quillora::commands
