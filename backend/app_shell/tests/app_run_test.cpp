#include "backend/app_shell/app_run.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/beside_this_program.hpp"

namespace quillora::app_shell {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(StartupLineTest, ListsTheLabelsInOrderQuotedAndSeparated) {
  EXPECT_EQ(startup_line({"overlay", "controls", "audio"}),
            "[quillora:startup] webview windows created=[\"overlay\", \"controls\", \"audio\"]\n");
  EXPECT_EQ(startup_line({"controls"}),
            "[quillora:startup] webview windows created=[\"controls\"]\n");
  EXPECT_EQ(startup_line({}), "[quillora:startup] webview windows created=[]\n");
}

struct probe_run {
  int code = -1;
  std::vector<std::string> lines;  // the standard error stream, line by line

  // The probe's own account of its end: milliseconds from the first exit request to the end.
  [[nodiscard]] long long ms_after_exit_request() const {
    for (const auto& line : lines) {
      const auto at = line.find("after_exit_request_ms=");
      if (line.starts_with("[probe] ended") && at != std::string::npos)
        return std::stoll(line.substr(at + 22));
    }
    return -2;
  }
};

// Runs the probe in a process of its own: the program ends its process, so only another process
// can watch it end. Its output goes through a file, read after it ended.
probe_run run_probe(const std::string& scenario) {
  const auto err = std::filesystem::temp_directory_path() /
                   ("app_run_probe_" + std::to_string(::getpid()) + "_" + scenario + ".err");
  const std::string command = quillora::testing::beside_this_program(QUILLORA_APP_RUN_PROBE) + " " +
                              scenario + " 2>" + err.string();
  const int status = std::system(command.c_str());
  probe_run out;
  if (status != -1 && WIFEXITED(status))
    out.code = WEXITSTATUS(status);
  std::ifstream in(err);
  for (std::string line; std::getline(in, line);)
    out.lines.push_back(line);
  std::filesystem::remove(err);
  return out;
}

TEST(AppRunTest, AShellThatCannotBeBuiltEndsWith101AndSaysWhy) {
  const auto probe = run_probe("build_fails");
  EXPECT_EQ(probe.code, 101);
  EXPECT_THAT(probe.lines, Contains("failed to build Quillora Davadavo: cannot open display"));
  EXPECT_THAT(probe.lines, Not(Contains(HasSubstr("[quillora:startup]"))));
}

TEST(AppRunTest, AMissingWindowFailsTheSetupWithItsText) {
  struct row {
    const char* scenario;
    const char* startup;
    const char* failure;
  };
  for (const row& r : {
           row{"missing_overlay",
               "[quillora:startup] webview windows created=[\"controls\", \"audio\"]",
               "[probe] setup_failed overlay window is unavailable"},
           row{"missing_controls",
               "[quillora:startup] webview windows created=[\"overlay\", \"audio\"]",
               "[probe] setup_failed controls window is unavailable"},
       }) {
    SCOPED_TRACE(r.scenario);
    const auto probe = run_probe(r.scenario);
    EXPECT_EQ(probe.code, 1);
    EXPECT_THAT(probe.lines, Contains(r.startup));
    EXPECT_THAT(probe.lines, Contains(r.failure));
  }
}

// The first exit request is held back while the session stops; the program then ends with 0,
// whatever code the request carried, and the start-up line came first.
TEST(AppRunTest, TheFirstExitIsHeldBackAndTheProgramEndsWithZero) {
  const auto probe = run_probe("exit");
  EXPECT_EQ(probe.code, 0);
  ASSERT_FALSE(probe.lines.empty());
  EXPECT_EQ(probe.lines.front(),
            "[quillora:startup] webview windows created=[\"overlay\", \"controls\", \"audio\"]");
  EXPECT_THAT(probe.lines, Contains("[probe] exit request 3 prevented"));
  EXPECT_THAT(probe.lines, Contains(HasSubstr("[probe] ended code=0")));
}

// A session start stuck in its first step holds the shutdown's stop behind it: the program still
// ends with 0, about three seconds after the request. The stuck tasks still hold the state when
// the process ends; the sanitizer builds of the probe watch that nothing is used after it went.
TEST(AppRunTest, AStopThatHangsStillEndsWithZeroAfterAboutThreeSeconds) {
  const auto probe = run_probe("hang");
  EXPECT_EQ(probe.code, 0);
  EXPECT_THAT(probe.lines, Contains("[probe] start waiting"));
  EXPECT_THAT(probe.lines, Contains("[probe] exit request 0 prevented"));
  EXPECT_GE(probe.ms_after_exit_request(), 2900);
  EXPECT_LT(probe.ms_after_exit_request(), 20000);  // generous: a loaded machine, a sanitizer
  EXPECT_THAT(probe.lines, Not(Contains(HasSubstr("did not"))));
}

TEST(AppRunTest, ASecondExitRequestPassesAtOnceAndTheProgramStillEndsWithZero) {
  const auto probe = run_probe("second_exit");
  EXPECT_EQ(probe.code, 0);
  EXPECT_THAT(probe.lines, Contains("[probe] exit request 0 prevented"));
  EXPECT_THAT(probe.lines, Contains("[probe] exit request 5 proceeds"));
  EXPECT_GE(probe.ms_after_exit_request(), 0);
  EXPECT_LT(probe.ms_after_exit_request(), 2900);  // the shutdown's deadline was not waited for
}

}  // namespace
}  // namespace quillora::app_shell
