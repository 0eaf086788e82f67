#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What a process and all its descendants use, read from /proc: the CPU time they were given, their
// proportional set size, and that set size by the kind of mapping that holds it. For the program
// test's figures; nothing here asserts. A process that ends while it is read is left out.
namespace quillora::shell::gtk::testing_support {

// `root` and every process below it, `root` first.
[[nodiscard]] std::vector<pid_t> process_tree(pid_t root);

// The CPU time of a process tree at one moment.
struct cpu_reading {
  std::chrono::steady_clock::time_point at;
  // Per process: user and system time (fields 14 and 15 of /proc/PID/stat), in clock ticks.
  // The kernel samples them at its tick, so short bursts are counted statistically.
  std::map<pid_t, std::uint64_t> ticks;
  // Per process: the run time the scheduler measured (/proc/PID/task/*/schedstat), summed over
  // the threads alive at the reading, in nanoseconds: exact, but blind to threads that ended.
  std::map<pid_t, std::uint64_t> run_ns;
};
[[nodiscard]] cpu_reading read_cpu(pid_t root);

// What a tree used between two readings: per process the difference, and all that a process
// used when only the later reading has it (it started in between).
struct cpu_use {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // from the ticks
  double run_seconds = 0;  // from the scheduler's run time
  // Both as a share of one core over the wall time, in per cent.
  [[nodiscard]] double cpu_percent() const { return 100.0 * cpu_seconds / wall_seconds; }
  [[nodiscard]] double run_percent() const { return 100.0 * run_seconds / wall_seconds; }
};
[[nodiscard]] cpu_use cpu_between(const cpu_reading& before, const cpu_reading& after);

// One thread of a tree at one moment: its scheduler run time and how often it gave up the CPU
// of its own accord (voluntary_ctxt_switches: each one a sleep, so each later wake-up counts).
struct thread_reading {
  pid_t pid = 0;
  pid_t tid = 0;
  std::string process;  // the process's name
  std::string thread;   // the thread's name
  std::uint64_t run_ns = 0;
  long sleeps = 0;
};
[[nodiscard]] std::vector<thread_reading> read_threads(pid_t root);

// What each thread alive at both readings used between them, the most run time first; at most
// `most` threads.
struct thread_use {
  std::string process;
  std::string thread;
  pid_t tid = 0;
  double run_ms = 0;
  long wakeups = 0;
};
[[nodiscard]] std::vector<thread_use> busiest_threads(const std::vector<thread_reading>& before,
                                                      const std::vector<thread_reading>& after,
                                                      std::size_t most);

struct process_memory {
  pid_t pid = 0;
  std::string name;
  long pss_kb = 0;
};
// The proportional set size of `root` and every descendant.
[[nodiscard]] std::vector<process_memory> tree_memory(pid_t root);
[[nodiscard]] long total_pss_kb(const std::vector<process_memory>& processes);

// The kinds of mapping that the figures tell apart, by what a mapping's name shows.
enum class mapping_kind {
  anonymous,      // no name: the JavaScript heap, WebKit's and Skia's caches, malloc's arenas
  malloc_heap,    // [heap]
  webkit_code,    // WebKit's and JavaScriptCore's libraries
  gl,             // Mesa (llvmpipe with LLVM), the GL dispatch libraries, the shader cache
  shared_memory,  // WebKit's shared memory (painted tiles, messages) and X shared images
  speech,         // the speech synthesis libraries that WebKit loads (flite)
  gstreamer,      // GStreamer and its plug-ins (media and Web Audio)
  fonts,          // font files and fontconfig's caches
  executable,     // the program's own file
  other_code,     // every other library
  other,          // stacks, other files and what the kernel maps
};
[[nodiscard]] const char* mapping_kind_name(mapping_kind kind);
[[nodiscard]] mapping_kind kind_of_mapping(const std::string& name, const std::string& executable);

// The proportional set size of one process, summed per kind of mapping, in kB.
[[nodiscard]] std::map<mapping_kind, long> pss_by_kind(pid_t pid);

}  // namespace quillora::shell::gtk::testing_support
