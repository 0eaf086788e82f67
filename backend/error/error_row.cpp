/*
 * Turns rows of error tables into errors and checks such tables for consistency. The factories
 * take a row as it stands, so a bad source or code shows up only when check_error_tables is run
 * over the tables.
 */
#include "backend/error/error_row.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace quillora::error {

namespace {

// An empty action in a row means none and must become nullopt; otherwise the payload would hold ""
// in place of null.
std::optional<std::string_view> action_of(const error_row& row) {
  if (row.action.empty()) {
    return std::nullopt;
  }
  return row.action;
}

// "stt_not_ready" passes; "2fast", "stt__x" and "stt_" fail.
bool is_snake_case(std::string_view code) {
  if (code.empty() || code.front() < 'a' || code.front() > 'z' || code.back() == '_') {
    return false;
  }
  char previous = '\0';
  for (const char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok || (c == '_' && previous == '_')) {
      return false;
    }
    previous = c;
  }
  return true;
}

}  // namespace

bool is_known_source(std::string_view source) noexcept {
  return std::find(k_sources.begin(), k_sources.end(), source) != k_sources.end();
}

AppError make_error(const error_row& row) {
  return AppError::create(row.code, row.source, row.message, row.recoverable, action_of(row));
}

AppError make_error(const error_row& row, std::string message) {
  return AppError::with_message(row.code, row.source, std::move(message), row.recoverable,
                                action_of(row));
}

std::vector<std::string> check_error_tables(std::span<const std::span<const error_row>> tables) {
  std::vector<std::string> problems;
  std::set<std::pair<std::string_view, std::string_view>> code_and_message;
  for (const auto& table : tables) {
    for (const error_row& row : table) {
      const std::string code(row.code);
      if (!is_known_source(row.source)) {
        problems.push_back(code + ": unknown source \"" + std::string(row.source) + "\"");
      }
      if (!is_snake_case(row.code)) {
        problems.push_back(code + ": not snake_case");
      }
      // The set spans all the tables and only the pair must be unique: one code with two messages
      // is accepted, while a repeated pair is reported even when it sits in another table.
      if (!code_and_message.emplace(row.code, row.message).second) {
        problems.push_back(code + ": two rows with the message \"" + std::string(row.message) +
                           "\"");
      }
    }
  }
  return problems;
}

}  // namespace quillora::error
