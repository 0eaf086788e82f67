/*
 * Looks up environment variables, either straight from the process or through a getter the caller
 * supplies, with a UTF-8 check for text.
 */
#include <cstdlib>

#include "backend/app_shell/environment.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::app_shell {

std::optional<std::string> process_environment(std::string_view name) {
  // `getenv` needs a terminating null, which a `string_view` does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> read_env_text(const env_getter& get, std::string_view name) {
  auto value = get(name);
  if (!value || !text::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace quillora::app_shell
