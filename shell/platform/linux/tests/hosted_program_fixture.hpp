#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "shell/platform/linux/tests/program_fixture.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/fake_relay_origin.hpp"

// The program's test build in its hosted set-up (program_probe as main.cpp builds it, configured
// through the environment): its own device sign-in, usage metering and relay speech against the
// fake hosted functions and the fake relay (key and speech socket on one origin) that the test runs
// on 127.0.0.1. The desktop signed in before: its credential is in the keyring. Every secret the
// fake hosted functions issued is looked for in the program's stderr at the end.
namespace quillora::shell::gtk::testing_support {

class HostedProgramTest : public ProgramTest {
 protected:
  // The account at the service; a case changes it before SetUp runs (in its constructor).
  quillora::testing::usage_settings m_usage;

  void SetUp() override;
  void TearDown() override;

  // The CPU of the tree of `pid` (the program's when none) over a few seconds of rest, printed.
  void print_rest_figure(std::string_view state, std::optional<pid_t> of = std::nullopt);
  // The floor of the figures at rest, printed as they are: three empty web views on the same
  // display at the program's window sizes (the controls one expanded), as the program has them.
  // Call once the program has ended.
  void print_rest_floor();
  // The keyboard's Tab until the bar's Start button has the focus, then Space.
  void press_start_on_the_keyboard();

  quillora::testing::fake_hosted_functions m_functions;
  quillora::testing::fake_relay_origin m_relay;
  quillora::testing::hosted_device m_device;
};

}  // namespace quillora::shell::gtk::testing_support
