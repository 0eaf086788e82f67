#include "backend/error/diagnostic_log.hpp"

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quillora::error {
namespace {

// Redirects file descriptor 2 into a pipe for the fixture's lifetime and collects what arrives.
class stderr_capture {
 public:
  stderr_capture() {
    std::fflush(stderr);
    int fds[2];
    if (::pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    m_read_end = fds[0];
    m_saved = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    m_reader = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(m_read_end, buf, sizeof buf);
        if (n <= 0)
          break;
        m_bytes.append(buf, static_cast<std::size_t>(n));
      }
    });
  }

  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  ~stderr_capture() {
    if (m_reader.joinable())
      finish();
  }

  // Restores fd 2 and returns every byte written meanwhile.
  std::string finish() {
    std::fflush(stderr);
    ::dup2(m_saved, 2);  // drops the last write end of the pipe: the reader sees the end
    ::close(m_saved);
    m_reader.join();
    ::close(m_read_end);
    return m_bytes;
  }

 private:
  int m_read_end = -1;
  int m_saved = -1;
  std::thread m_reader;
  std::string m_bytes;
};

TEST(DiagnosticLog, WritesTheExactLineWithEmbeddedLineBreak) {
  stderr_capture capture;
  write_diagnostic_log("controls", "first line\nsecond line \"quoted\" api_key=kept");
  EXPECT_EQ(capture.finish(),
            "[quillora:controls] first line\nsecond line \"quoted\" api_key=kept\n");
}

// The page's lines go out as written; the program's own lines lose the secrets they quote.
TEST(DiagnosticLog, OnlyTheProgramsOwnLinesAreRedacted) {
  const std::string quoted =
      "refused wss://u:pw@h/x?access_token=t0k with Authorization: Basic YQ==";
  stderr_capture capture;
  write_diagnostic_log("frontend", quoted);
  write_program_log("shell", quoted);
  EXPECT_EQ(capture.finish(),
            "[quillora:frontend] " + quoted +
                "\n[quillora:shell] refused wss://[REDACTED]@h/x?access_token=[REDACTED] with "
                "Authorization: [REDACTED]\n");
  EXPECT_EQ(format_program_line("s", "line\nbreak temp:k/1="),
            "[quillora:s] line\nbreak temp:[REDACTED]\n");
}

TEST(DiagnosticLog, EmptyScopeAndMessage) {
  EXPECT_EQ(format_diagnostic_line("", ""), "[quillora:] \n");
  stderr_capture capture;
  write_diagnostic_log("", "");
  EXPECT_EQ(capture.finish(), "[quillora:] \n");
}

TEST(DiagnosticLog, LinesFromManyThreadsNeverInterleave) {
  constexpr int k_threads = 8;
  constexpr int k_lines = 200;
  const std::string padding(300, 'x');
  stderr_capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([t, &padding] {
      // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap in
      // `"t" + std::to_string(t)` (operator+(const char*, string&&) inlined into insert).
      std::string scope = "t";
      scope += std::to_string(t);
      for (int i = 0; i < k_lines; ++i) {
        write_diagnostic_log(scope, std::to_string(i) + " " + padding);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  const std::string bytes = capture.finish();

  std::set<std::string> seen;
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.rfind("[quillora:t", 0), 0u) << line.substr(0, 40);
    ASSERT_EQ(line.substr(line.size() - padding.size()), padding);
    seen.insert(line.substr(0, line.size() - padding.size()));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_threads * k_lines));
}

}  // namespace
}  // namespace quillora::error
