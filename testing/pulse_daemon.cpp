/*
 * Runs a private PulseAudio server as a child process, with its files in a temporary directory.
 * The constructor points this process's environment there, so pactl and client code started from
 * here reach that server, and the destructor puts the old values back. A set m_pid means a child
 * that has not been reaped, and the methods that signal the server depend on that. freeze() and
 * thaw() suspend and resume it, which lets returns_within() time a call against a server that does
 * not answer. The environment belongs to the whole process, so other threads should not read it
 * while an object is built or destroyed.
 */
#include "testing/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "testing/polling.hpp"

namespace quillora::testing {
namespace {

// Sound played into `micfeed` comes out of its monitor, the default source, and so acts as the
// microphone. The defaults are set last, and start() looks for both names in the output of pactl,
// so they must change together.
constexpr const char* k_script =
    "load-module module-null-sink sink_name=spk rate=48000 channels=2 "
    "sink_properties=device.description=Speaker\n"
    "load-module module-null-sink sink_name=micfeed rate=48000 channels=2 "
    "sink_properties=device.description=MicFeed\n"
    "load-module module-native-protocol-unix auth-anonymous=1\n"
    "set-default-sink spk\n"
    "set-default-source micfeed.monitor\n";

// Looks through PATH in the parent, because execvp is not async-signal-safe after fork. Empty when
// nothing is found. An empty entry means the current directory: "/a::/b" tries /a, then ".", then
// /b. The `<=` keeps the empty entry after a trailing colon.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return {};
}

// Reaps the child when it has ended, so the pid must not be signalled afterwards. A waitpid error
// also ends the wait and leaves `status` untouched.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  return poll_until(
      limit,
      [&] {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        return r == pid || r < 0;
      },
      std::chrono::milliseconds(10));
}

void terminate(pid_t pid) {
  // A stopped process keeps SIGTERM pending; it must run again to act on it.
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  int status = 0;
  // After SIGKILL the wait needs no limit, since the signal cannot be caught or ignored.
  if (!wait_exit(pid, std::chrono::seconds(3), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

pulse_daemon::pulse_daemon() {
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char pattern[] = "/tmp/quillora-pulse-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_dir = pattern;
  for (const char* sub : {"/run", "/config", "/cache", "/data"}) {
    const auto p = m_dir + sub;
    if (::mkdir(p.c_str(), 0700) != 0) {
      throw std::runtime_error("mkdir failed: " + p);
    }
  }
  // Where the native protocol module creates its socket under XDG_RUNTIME_DIR.
  m_socket = m_dir + "/run/pulse/native";
  std::ofstream(m_dir + "/headless.pa") << k_script;

  const std::map<std::string, std::string> env = {
      {"HOME", m_dir},
      {"XDG_RUNTIME_DIR", m_dir + "/run"},
      {"XDG_CONFIG_HOME", m_dir + "/config"},
      {"XDG_CACHE_HOME", m_dir + "/cache"},
      {"XDG_DATA_HOME", m_dir + "/data"},
      {"PULSE_SERVER", "unix:" + m_socket},
  };
  for (const auto& [key, value] : env) {
    const char* old = std::getenv(key.c_str());
    // Saved before it is overwritten. nullopt stands for "was not set", so that the destructor
    // unsets the variable and does not leave it empty.
    m_saved_env[key] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

pulse_daemon::~pulse_daemon() {
  // The server must be gone before its directory is removed.
  stop();
  for (const auto& [key, value] : m_saved_env) {
    if (value) {
      ::setenv(key.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

// Gives the child's pid, which the caller must reap, or -1 when the program is not found or fork
// fails. The death signal set in the child follows the thread that called fork, so start() belongs
// on a thread that outlives the server.
pid_t pulse_daemon::spawn(const std::vector<std::string>& argv, bool quiet, int out_fd) {
  const std::string program = find_program(argv.at(0));
  if (program.empty()) {
    return -1;
  }
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // pid shows this.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    if (quiet) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
    }
    // Comes after the `quiet` block, so stdout goes to the file while stderr stays on /dev/null.
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
    }
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  }
  return pid;
}

bool pulse_daemon::start() {
  if (m_pid) {
    return true;
  }
  const std::string script = m_dir + "/headless.pa";
  // Without daemonizing, the pid from fork stays the server's own, which the signals and waitpid
  // rely on.
  const pid_t pid = spawn({"pulseaudio", "-n", "-F", script, "--daemonize=no",
                           "--exit-idle-time=-1", "--use-pid-file=false", "--log-level=error"},
                          true);
  if (pid <= 0) {
    return false;
  }
  m_pid = pid;
  bool exited = false;
  const bool ready = poll_until(std::chrono::seconds(10), [&] {
    int status = 0;
    // This call reaps a server that ended early, so m_pid is cleared below without stop(), which
    // would signal a pid that is no longer ours.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      return true;
    }
    std::string out;
    if (FILE* p = ::popen("pactl info 2>/dev/null", "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
      }
      ::pclose(p);
    }
    return out.find("Default Sink: spk") != std::string::npos &&
           out.find("Default Source: micfeed.monitor") != std::string::npos;
  });
  if (exited) {
    m_pid.reset();
    return false;
  }
  if (ready) {
    return true;
  }
  stop();
  return false;
}

// May be called again or without a running server. It also ends a frozen one, as terminate()
// continues it first.
void pulse_daemon::stop() {
  if (m_pid) {
    terminate(*m_pid);
    m_pid.reset();
  }
  // A server killed hard leaves its socket file behind; the next start replaces it.
  std::error_code ignored;
  std::filesystem::remove(m_socket, ignored);
}

bool pulse_daemon::freeze() {
  if (!m_pid) {
    return false;
  }
  if (::kill(*m_pid, SIGSTOP) != 0) {
    return false;
  }
  int status = 0;
  // kill() only sends the signal; with WUNTRACED this waits until the process has really stopped
  // or ended.
  if (::waitpid(*m_pid, &status, WUNTRACED) != *m_pid) {
    return false;
  }
  if (!WIFSTOPPED(status)) {
    m_pid.reset();  // it ended instead, and is reaped
    return false;
  }
  return frozen_now();
}

bool pulse_daemon::frozen_now() const {
  if (!m_pid) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(*m_pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // "pid (comm) state ...": the name may hold spaces and parentheses, so read after the last ')'.
  const auto close = line.rfind(')');
  // The state letter comes two places after the parenthesis: "12 (a) b) T 1" gives 'T', a stopped
  // process.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

void pulse_daemon::thaw() {
  if (m_pid) {
    ::kill(*m_pid, SIGCONT);
  }
}

// `call` must not throw, since an exception leaving the thread ends the program.
bool returns_within(pulse_daemon& server, std::chrono::milliseconds limit,
                    const std::function<void()>& call, std::chrono::steady_clock::duration* took) {
  std::promise<void> done;
  auto returned = done.get_future();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread runner([&] {
    call();
    done.set_value();
  });
  const bool in_time = returned.wait_for(limit) == std::future_status::ready;
  // Thawing lets a call that hangs on the frozen server finish, so that join() can return. `took`
  // then includes the time after the thaw and can exceed `limit`.
  if (!in_time) {
    server.thaw();
  }
  runner.join();
  if (took != nullptr) {
    *took = std::chrono::steady_clock::now() - t0;
  }
  return in_time;
}

// The tone plays on after this returns, for as long as the module stays loaded. On "micfeed" it is
// heard through the default source.
bool pulse_daemon::play_tone(const std::string& sink, int hz) {
  return pactl({"load-module", "module-sine", "sink=" + sink, "frequency=" + std::to_string(hz)});
}

// True only for exit status 0 within five seconds; against a frozen server pactl is killed at the
// limit.
bool pulse_daemon::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, true);
  if (pid <= 0) {
    return false;
  }
  int status = 0;
  if (!wait_exit(pid, std::chrono::seconds(5), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Goes through a file because nothing reads until pactl has ended, and a full pipe would block it.
// Calls on one object share the file and must not overlap. Empty output gives an empty string, a
// failure nullopt.
std::optional<std::string> pulse_daemon::pactl_output(const std::vector<std::string>& args) {
  const std::string path = m_dir + "/pactl-output";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::nullopt;
  }
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, true, fd);
  ::close(fd);
  if (pid <= 0) {
    return std::nullopt;
  }
  int status = 0;
  if (!wait_exit(pid, std::chrono::seconds(5), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quillora::testing
