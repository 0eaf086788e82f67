/*
 * Answers each request directly on the calling thread, without a task or stored state. Arguments
 * are read from the payload first, and the first bad one becomes the reply before any work runs.
 * The overloads without a writer or a time forward to the fuller ones with the real diagnostic log
 * and the system clock, so a caller can supply its own.
 */
#include "backend/commands/sync_commands.hpp"

#include <utility>

#include "backend/commands/arguments.hpp"
#include "backend/commands/translation.hpp"
#include "backend/error/diagnostic_log.hpp"
#include "backend/page_protocol/page_payloads.hpp"
#include "system-audio/loopback_capture.hpp"

namespace quillora::commands {

command_reply diagnostic_log(const invoke_request& request, const diagnostic_writer& writer) {
  auto scope = command_arg_text(command_item{request.command, "scope", request});
  if (!scope)
    return reply_argument_error(scope.error());
  // Both arguments are read before the writer runs, so a scope without a message writes nothing.
  auto message = command_arg_text(command_item{request.command, "message", request});
  if (!message)
    return reply_argument_error(message.error());
  writer(std::move(*scope), std::move(*message));
  return reply_null();
}

command_reply diagnostic_log(const invoke_request& request) {
  return diagnostic_log(request, &error::write_diagnostic_log);
}

command_reply get_platform_capabilities(const invoke_request&) {
  return command_reply{reply_status::ok,
                       page_protocol::to_json(page_protocol::product_platform_capabilities(
                           std::string(system_audio::platform_system_audio_label())))};
}

command_reply translate_mock(const invoke_request& request,
                             std::chrono::system_clock::time_point now) {
  const auto translation =
      command_arg_translation_request(command_item{request.command, "request", request});
  if (!translation)
    return reply_argument_error(translation.error());
  return reply_ok(to_json_value(mock_translate(*translation, now)));
}

command_reply translate_mock(const invoke_request& request) {
  return translate_mock(request, std::chrono::system_clock::now());
}

}  // namespace quillora::commands
