#include "backend/error/diagnostic_log.hpp"

#include <cstdio>

#include "backend/error/redaction.hpp"

namespace quillora::error {

std::string format_diagnostic_line(std::string_view scope, std::string_view message) {
  std::string line;
  line.reserve(scope.size() + message.size() + 13);
  line.append("[quillora:").append(scope).append("] ").append(message).push_back('\n');
  return line;
}

namespace {

void write_line(const std::string& line) {
  // One fwrite holds the stream's lock for the whole line; stderr is unbuffered, so it reaches
  // the descriptor in one write.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void write_diagnostic_log(std::string scope, std::string message) {
  write_line(format_diagnostic_line(scope, message));
}

std::string format_program_line(std::string_view scope, std::string_view message) {
  return format_diagnostic_line(scope, redact_sensitive_text(message));
}

void write_program_log(std::string scope, std::string message) {
  write_line(format_program_line(scope, message));
}

}  // namespace quillora::error
