#pragma once

// The secrets a suite made, used or was given (keys, tokens, poll secrets, manual codes, refresh
// credentials), listed for testing/scripts/scan-secrets.sh, which runs the suite, searches
// everything it wrote for each of them and fails when it finds one.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace quillora::testing {

// Appends `secret` to the file that QUILLORA_SECRET_LIST names, one line per secret (a secret
// with a line break in it is listed as its lines). Does nothing when the variable is not set (a
// suite run by hand, without the scan) and for empty texts. Thread-safe; the file is opened and
// closed on every call, so a suite that crashes has still listed what it had.
inline void note_secret(std::string_view secret) {
  static std::mutex mutex;
  const char* path = std::getenv("QUILLORA_SECRET_LIST");
  if (path == nullptr || *path == '\0' || secret.empty()) {
    return;
  }
  std::string lines;
  std::size_t start = 0;
  while (start <= secret.size()) {
    const std::size_t end = secret.find_first_of("\r\n", start);
    const std::string_view line =
        secret.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) {
      lines.append(line).push_back('\n');
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  std::lock_guard lock(mutex);
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fwrite(lines.data(), 1, lines.size(), file);
    std::fclose(file);
  }
}

}  // namespace quillora::testing
