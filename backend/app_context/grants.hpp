#pragma once

#include <string_view>

// Which window's page may invoke what: the program's own commands and the shell's own operations
// ("plugin:event|listen", "plugin:window|inner_size", ...). The shell asks before any handler
// runs; a refused call never reaches the back end.
//
// Grants are by exact window label and exact identifier: letter case, blanks and punctuation
// count, and an identifier that is neither a command nor a granted shell operation (a sent event,
// a window change, the tray, shortcuts) is refused for every window. Pure and thread-safe.
namespace quillora::app_context {

[[nodiscard]] bool is_allowed(std::string_view identifier, std::string_view label) noexcept;

}  // namespace quillora::app_context
