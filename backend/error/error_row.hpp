#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error/app_error.hpp"

namespace quillora::error {

// The sources an AppError may name; the pages group and style errors by them.
inline constexpr std::array<std::string_view, 11> k_sources{
    "stt",    "tts",     "session",  "lease", "system_audio", "audio",
    "window", "overlay", "settings", "auth",  "usage"};

[[nodiscard]] bool is_known_source(std::string_view source) noexcept;

// One row of a module's error table: everything about an error but a message built at run time.
// Each module declares its rows as constants beside the code that raises them and builds its
// errors from them, so the code, source, recoverable flag and suggested action of an error are
// written once. Rows are plain constants: safe to read from any thread.
struct error_row {
  std::string_view code{};     // snake_case, stable for the pages
  std::string_view source{};   // one of k_sources
  std::string_view message{};  // the fixed message; empty when every raise supplies its own text
  bool recoverable = false;
  std::string_view action{};  // the suggested action; empty for none
};

// The error of a row with its fixed message.
[[nodiscard]] AppError make_error(const error_row& row);
// The error of a row with a message built at run time (usually the text of a lower error).
[[nodiscard]] AppError make_error(const error_row& row, std::string message);

// Checks the tables of all modules together and returns one line per problem (empty when sound):
// a source that is not in k_sources, a code that is not snake_case, or two rows with the same code
// and message (each error is written once, in the module that owns it). One code may name several
// rows, under several sources: "invalid_configuration" is raised by sign-in and by usage alike.
[[nodiscard]] std::vector<std::string> check_error_tables(
    std::span<const std::span<const error_row>> tables);

}  // namespace quillora::error
