#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::app_shell {

// Reads one environment variable: its raw bytes, or absent when it is not set. Injected so that
// tests need not change the process environment.
using env_getter = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. Call during start-up on the main thread only: the C library's
// environment is not safe against a concurrent setenv.
[[nodiscard]] std::optional<std::string> process_environment(std::string_view name);

// A variable as text: absent when it is not set or its value is not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_env_text(const env_getter& get,
                                                       std::string_view name);

}  // namespace quillora::app_shell
