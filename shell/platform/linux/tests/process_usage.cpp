/*
 * Measures a process tree by walking /proc, once per call and without caching. Every tree-wide
 * reading starts from process_tree, which rebuilds the parent-to-children map, then opens each
 * process's files one by one, so a reading spreads over a short time and is no atomic snapshot. A
 * file that can't be read comes back as empty text, which the callers treat as a process or thread
 * that is gone. CPU figures need two readings, the earlier passed first, and come from subtracting
 * them; memory figures need one. The per-kind memory split classifies each mapping by its name
 * alone.
 */
#include "shell/platform/linux/tests/process_usage.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace quillora::shell::gtk::testing_support {
namespace {

// Reads until the stream ends instead of asking for a size, since /proc files report a size of
// zero. A file that can't be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Guards the std::stoi calls, which throw on names such as "self"; an empty name is refused too.
bool is_number(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The fields of /proc/PID/stat after the command name, which may hold spaces and parentheses;
// the fields after it may not. Empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis ends the name even if the name holds one: "12 (a) b) S 1" leaves "S 1".
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return {};
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> out;
  for (std::string field; in >> field;)
    out.push_back(field);
  return out;
}

// Maps each parent to its direct children. A parent without children has no entry, so look it up
// with find.
std::map<pid_t, std::vector<pid_t>> process_children() {
  std::map<pid_t, std::vector<pid_t>> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (!is_number(name))
      continue;
    // After the name: state (field 3), then the parent (field 4).
    const auto fields = stat_fields(std::stoi(name));
    // A process that ended after the directory was listed yields no fields and is skipped.
    if (fields.size() >= 2)
      out[std::stoi(fields[1])].push_back(std::stoi(name));
  }
  return out;
}

// Conversion stops at the first space, so "5000 70 3" adds 5000; a thread that ended meanwhile
// reads as empty text and adds 0.
std::uint64_t run_ns_of(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    // The first field: time spent on a CPU, in nanoseconds.
    total += std::strtoull(read_text(entry.path() / "schedstat").c_str(), nullptr, 10);
  }
  return total;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Returns the number after the first match of the key, or 0 without one. The number's unit is
// whatever the file uses, as read_threads also takes a plain count through it. A key starting with
// a newline matches only at a line's start, so "\nPss:" passes over "SwapPss:".
long kb_after(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size());
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Depth first with an explicit stack. Children are pushed in reverse so that they are popped in
// listed order: if 10 has children 11 and 12, and 11 has 13, the result is 10, 11, 13, 12. The
// root is listed even if no such process exists.
std::vector<pid_t> process_tree(pid_t root) {
  const auto children = process_children();
  std::vector<pid_t> out;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    out.push_back(pid);
    if (const auto found = children.find(pid); found != children.end())
      pending.insert(pending.end(), found->second.rbegin(), found->second.rend());
  }
  return out;
}

cpu_reading read_cpu(pid_t root) {
  cpu_reading out;
  out.at = std::chrono::steady_clock::now();
  for (const pid_t pid : process_tree(root)) {
    // utime and stime are fields 14 and 15, the 12th and 13th after the name.
    const auto fields = stat_fields(pid);
    if (fields.size() < 13)
      continue;
    // Index 0 holds field 3, so field 14 is at index 11 and field 15 at 12.
    out.ticks[pid] = std::stoull(fields[11]) + std::stoull(fields[12]);
    out.run_ns[pid] = run_ns_of(pid);
  }
  return out;
}

cpu_use cpu_between(const cpu_reading& before, const cpu_reading& after) {
  // Walks the later reading only, so a process that ended in between adds nothing. With {10: 500}
  // before and {10: 700, 11: 40} after, the total is 200 + 40 = 240.
  const auto since = [](const std::map<pid_t, std::uint64_t>& first,
                        const std::map<pid_t, std::uint64_t>& second) {
    std::uint64_t total = 0;
    for (const auto& [pid, value] : second) {
      const auto earlier = first.find(pid);
      const std::uint64_t start = earlier == first.end() ? 0 : earlier->second;
      // The values are unsigned, so a drop would wrap to a huge number. A drop can happen in
      // run_ns, whose sum loses a thread's share when that thread ends.
      total += value > start ? value - start : 0;
    }
    return total;
  };
  cpu_use out;
  out.wall_seconds = std::chrono::duration<double>(after.at - before.at).count();
  // At 100 ticks per second, 250 ticks make 2.5 seconds.
  out.cpu_seconds = static_cast<double>(since(before.ticks, after.ticks)) /
                    static_cast<double>(sysconf(_SC_CLK_TCK));
  out.run_seconds = static_cast<double>(since(before.run_ns, after.run_ns)) / 1e9;
  return out;
}

std::vector<thread_reading> read_threads(pid_t root) {
  std::vector<thread_reading> out;
  for (const pid_t pid : process_tree(root)) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const auto process = first_line(read_text(dir / "comm"));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "task", error)) {
      const auto name = entry.path().filename().string();
      if (!is_number(name))
        continue;
      const auto status = read_text(entry.path() / "status");
      if (status.empty())
        continue;
      // The newline in the key keeps "nonvoluntary_ctxt_switches:" from matching.
      out.push_back({pid, static_cast<pid_t>(std::stoi(name)), process,
                     first_line(read_text(entry.path() / "comm")),
                     std::strtoull(read_text(entry.path() / "schedstat").c_str(), nullptr, 10),
                     kb_after(status, "\nvoluntary_ctxt_switches:")});
    }
  }
  return out;
}

std::vector<thread_use> busiest_threads(const std::vector<thread_reading>& before,
                                        const std::vector<thread_reading>& after,
                                        std::size_t most) {
  // Points into `before`, which must stay unchanged while the map is in use.
  std::map<pid_t, const thread_reading*> earlier;
  for (const auto& thread : before)
    earlier[thread.tid] = &thread;
  std::vector<thread_use> out;
  for (const auto& thread : after) {
    const auto found = earlier.find(thread.tid);
    if (found == earlier.end())
      continue;
    const auto& first = *found->second;
    const auto run = thread.run_ns > first.run_ns ? thread.run_ns - first.run_ns : 0;
    const auto wakeups = thread.sleeps - first.sleeps;
    // Threads that neither ran nor slept in between are dropped, so the result can be shorter than
    // `most`.
    if (run == 0 && wakeups == 0)
      continue;
    out.push_back(
        {thread.process, thread.thread, thread.tid, static_cast<double>(run) / 1e6, wakeups});
  }
  std::sort(out.begin(), out.end(),
            [](const thread_use& a, const thread_use& b) { return a.run_ms > b.run_ms; });
  // Cut only after sorting, or busy threads could be lost.
  if (out.size() > most)
    out.resize(most);
  return out;
}

std::vector<process_memory> tree_memory(pid_t root) {
  std::vector<process_memory> out;
  for (const pid_t pid : process_tree(root)) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const auto rollup = read_text(dir / "smaps_rollup");
    if (rollup.empty())
      continue;
    out.push_back({pid, first_line(read_text(dir / "comm")), kb_after(rollup, "\nPss:")});
  }
  return out;
}

long total_pss_kb(const std::vector<process_memory>& processes) {
  long total = 0;
  for (const auto& process : processes)
    total += process.pss_kb;
  return total;
}

const char* mapping_kind_name(mapping_kind kind) {
  // Without a default case, compilers can warn when a new kind has no text here.
  switch (kind) {
    case mapping_kind::anonymous:
      return "anonymous memory (JavaScript heap, caches, arenas)";
    case mapping_kind::malloc_heap:
      return "malloc heap ([heap])";
    case mapping_kind::webkit_code:
      return "WebKit and JavaScriptCore libraries";
    case mapping_kind::gl:
      return "GL: Mesa, LLVM, dispatch, shader cache";
    case mapping_kind::shared_memory:
      return "shared memory (tiles, X images)";
    case mapping_kind::speech:
      return "speech synthesis libraries (flite)";
    case mapping_kind::gstreamer:
      return "GStreamer and its plug-ins";
    case mapping_kind::fonts:
      return "fonts and fontconfig caches";
    case mapping_kind::executable:
      return "the executable";
    case mapping_kind::other_code:
      return "other libraries";
    case mapping_kind::other:
      return "stacks, other files, kernel";
  }
  return "?";
}

// The first match wins, so the order matters: "libfontconfig.so.1" counts as fonts and a driver
// under "/dri/" as gl only because both are tested before the general ".so".
mapping_kind kind_of_mapping(const std::string& name, const std::string& executable) {
  if (name.empty())
    return mapping_kind::anonymous;
  if (name == "[heap]")
    return mapping_kind::malloc_heap;
  if (name.starts_with("[anon:"))
    return mapping_kind::anonymous;
  if (!executable.empty() && name == executable)
    return mapping_kind::executable;
  if (has(name, "/memfd:") || name.starts_with("/SYSV") || name.starts_with("/dev/shm/"))
    return mapping_kind::shared_memory;
  if (has(name, "libwebkit2gtk") || has(name, "libjavascriptcoregtk"))
    return mapping_kind::webkit_code;
  if (has(name, "libLLVM") || has(name, "/dri/") || name.starts_with("/dev/dri") ||
      has(name, "libgallium") || has(name, "libGL") || has(name, "libEGL") ||
      has(name, "libepoxy") || has(name, "libglapi") || has(name, "libgbm") ||
      has(name, "mesa_shader_cache") || has(name, "libz3"))
    return mapping_kind::gl;
  if (has(name, "libflite"))
    return mapping_kind::speech;
  if (has(name, "libgst") || has(name, "/gstreamer-1.0/"))
    return mapping_kind::gstreamer;
  if (name.starts_with("/usr/share/fonts") || has(name, "fontconfig") || name.ends_with(".ttf") ||
      name.ends_with(".otf"))
    return mapping_kind::fonts;
  // Searched anywhere in the name, so that versioned files such as "libc.so.6" match.
  if (has(name, ".so"))
    return mapping_kind::other_code;
  return mapping_kind::other;
}

std::map<mapping_kind, long> pss_by_kind(pid_t pid) {
  std::map<mapping_kind, long> out;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::error_code error;
  const auto executable = std::filesystem::read_symlink(dir / "exe", error).string();
  std::istringstream smaps(read_text(dir / "smaps"));
  // Carries over from a mapping's first line to the field lines after it, so lines must be read in
  // file order.
  mapping_kind kind = mapping_kind::other;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line: "start-end perms offset device inode [name]"; its fields follow,
    // each "Name: value kB".
    const auto colon = line.find(':');
    const auto space = line.find(' ');
    // In "7f00-7f10 r--p 0 08:01 42 /x" the first space comes before the first colon and after a
    // hyphen; in "Pss: 4 kB" the colon comes first, so it is a field.
    if (space != std::string::npos && (colon == std::string::npos || colon > space) &&
        line.find('-') < space) {
      std::istringstream header(line);
      std::string range, perms, offset, device, inode, name;
      header >> range >> perms >> offset >> device >> inode;
      // Takes the rest of the line, since a name may hold spaces, as in "/memfd:x (deleted)". With
      // nothing left the name stays empty, which means anonymous memory.
      std::getline(header >> std::ws, name);
      kind = kind_of_mapping(name, executable);
    } else if (line.starts_with("Pss:")) {
      // The colon in the tested prefix keeps "Pss_Anon:" and similar lines from being added a
      // second time; 4 is the prefix's length.
      out[kind] += std::atol(line.c_str() + 4);
    }
  }
  return out;
}

}  // namespace quillora::shell::gtk::testing_support
