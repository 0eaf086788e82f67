#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::testing {

// A private PulseAudio server for one test process: a temporary HOME and XDG_RUNTIME_DIR (mode
// 700), two null sinks ("spk", the default sink, and "micfeed", whose monitor is the default
// source) and this process's environment pointed at them, so libpulse, paplay and pactl reach this
// server and nothing else. The daemon runs as a child started by pid and dies with the test process
// (parent-death signal) even when the test crashes. One instance per process at a time.
class pulse_daemon {
 public:
  pulse_daemon();
  ~pulse_daemon();  // stops the daemon, restores the environment, removes the dirs

  pulse_daemon(const pulse_daemon&) = delete;
  pulse_daemon& operator=(const pulse_daemon&) = delete;

  // Starts the server and waits (at most 10 s) until it answers with its defaults set.
  bool start();
  // Stops the server by its pid (SIGCONT, SIGTERM, then SIGKILL after 3 s) and reaps it, so a
  // frozen server is stopped too.
  void stop();
  bool running() const { return m_pid.has_value(); }

  // Suspends the server (SIGSTOP) and waits until it is: its socket still takes connections, but
  // nothing answers, as with a hung server. False when it is not running, or when the kernel does
  // not show it stopped.
  bool freeze();
  // Whether the kernel shows the server stopped now (state 'T' in /proc/<pid>/stat). A test that
  // blames the product for answering a hung server checks this first: something else may have let
  // the server go on.
  bool frozen_now() const;
  // Lets a frozen server go on (SIGCONT); harmless otherwise.
  void thaw();

  // Plays a sine of `hz` at half amplitude into `sink` until the server stops. The server makes it
  // itself (module-sine), as part of rendering the sink, so the tone has no gaps however loaded the
  // machine is; a player process could be starved and underrun. True when the module loaded.
  bool play_tone(const std::string& sink, int hz);
  // Runs `pactl` with the arguments and waits for it; true on exit status 0.
  bool pactl(const std::vector<std::string>& args);
  // Runs `pactl` with the arguments (each passed as one word) and returns what it wrote on
  // standard output, or nothing when it failed or did not end within 5 s.
  std::optional<std::string> pactl_output(const std::vector<std::string>& args);

 private:
  // Starts `argv` as a child. `quiet` sends its output to /dev/null; `out_fd`, when not -1,
  // becomes its standard output instead.
  pid_t spawn(const std::vector<std::string>& argv, bool quiet, int out_fd = -1);

  std::string m_dir;
  std::string m_socket;
  std::map<std::string, std::optional<std::string>> m_saved_env;
  std::optional<pid_t> m_pid;
};

// Keeps `server` frozen for its own lifetime: thawed when the scope is left, however it is left.
// Declare it after the captures that use the server, so that it goes first and their destructors
// find a server that answers.
class frozen_server {
 public:
  explicit frozen_server(pulse_daemon& server) : m_server(server), m_frozen(server.freeze()) {}
  ~frozen_server() { m_server.thaw(); }

  frozen_server(const frozen_server&) = delete;
  frozen_server& operator=(const frozen_server&) = delete;

  bool frozen() const { return m_frozen; }

 private:
  pulse_daemon& m_server;
  bool m_frozen;
};

// Runs `call` on a thread of its own and waits at most `limit` (real time) for it to return. If it
// has not by then, `server` is thawed, so that the call's waits on it can end, and the thread is
// joined all the same; the result is whether it returned in time. Either way `took` (if given)
// receives how long the call ran.
bool returns_within(pulse_daemon& server, std::chrono::milliseconds limit,
                    const std::function<void()>& call,
                    std::chrono::steady_clock::duration* took = nullptr);

}  // namespace quillora::testing
