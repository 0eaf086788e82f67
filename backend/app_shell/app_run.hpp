#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/app_shell/app_state.hpp"
#include "backend/app_shell/event_bridges.hpp"
#include "backend/runtime/spawn.hpp"
#include "shell/shell.hpp"

// The program's spine: build the application state, start the run-time, build the shell, install
// the command dispatcher and the exit-request hook, run the shell's loop with the setup hook, and
// at the end stop everything that still runs, then end the process.
//
// Why the process ends without destructors: once the loop has ended, tasks may still be parked
// anywhere (a session start stuck on the network, the shutdown's abandoned stop queued on the
// session's lock). Their frames hold the managers and the managers hold their frames, so no order
// of destruction both frees everything and never touches what is already gone. Instead every
// thread that could still touch the state is stopped and joined (captures, workers, blocking
// calls), and the process then ends with its code, as a process that has nothing left to do.
//
// Threads: `run` is called on the thread that becomes the shell's main thread, and never returns.
// The setup hook runs on that thread too.
namespace quillora::app_shell {

// What `run` prints and returns when the shell cannot be built.
inline constexpr std::string_view k_build_failed_text = "failed to build Quillora Davadavo";
inline constexpr int k_build_failed_code = 101;

// "[quillora:startup] webview windows created=[\"overlay\", \"controls\"]\n": the labels in the
// order given, each in double quotes, separated by a comma and a space.
[[nodiscard]] std::string startup_line(const std::vector<std::string>& labels);

// Writes one complete line (its end included) to the diagnostic stream.
using line_writer = std::function<void(std::string_view line)>;

// The setup steps once the windows exist, in order, stopping at the first failure: the overlay and
// controls windows must exist ("overlay window is unavailable", "controls window is
// unavailable"), then window placement, the overlay's mouse pass-through, the shortcuts and the
// tray, then the bridges in the order auth, session, speech-to-text, audio error, text-to-speech.
// The handles of the bridges that were started are appended to `bridges`. Main thread.
[[nodiscard]] shell::shell_result<void> setup_shell(
    const app_handle& app, const stored_credential_active& stored_credential,
    std::vector<runtime::join_handle<void>>& bridges);

// The setup hook: writes the start-up line with the labels of every web-view window that exists,
// then runs setup_shell and returns its result. Main thread.
[[nodiscard]] shell::shell_result<void> setup(const app_handle& app,
                                              const stored_credential_active& stored_credential,
                                              std::vector<runtime::join_handle<void>>& bridges,
                                              const line_writer& write_line);

struct run_options {
  // Builds the platform's shell; a failure ends `run` with k_build_failed_code. Called first, on
  // the calling thread, before `run` starts any thread or builds the state.
  std::function<shell::shell_result<std::shared_ptr<shell::desktop_shell>>()> make_shell;
  // The application state's inputs; `run` sets the executor (its own run-time) and, when empty,
  // the clock (the real one).
  app_state_inputs inputs;
  // The auth bridge's check of the stored device credential.
  stored_credential_active stored_credential;
  // The run-time's worker threads (some work blocks briefly, so at least four).
  unsigned worker_threads = 4;
  // How long the take-down may last once the loop has ended (captures stopped, bridges ended,
  // workers joined, blocking calls finished). Past it the process ends at once with the loop's
  // code, without running destructors, rather than hang or free what a stuck call still uses.
  std::chrono::milliseconds teardown_limit{5000};
  // Where the start-up line and the build failure go; the standard error stream when empty.
  line_writer write_line;
  // Ends the process with the code, never to return; by default flushes the standard streams and
  // ends it without running destructors (std::_Exit). If it returns, std::_Exit follows.
  std::function<void(int code)> end_process;
};

// Runs the program and ends the process with its exit code: 0 once an exit request went through
// the shutdown (whatever code the request carried), the shell's code when the setup failed, or
// k_build_failed_code.
[[noreturn]] void run(run_options options);

}  // namespace quillora::app_shell
