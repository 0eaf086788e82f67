// What the program costs at rest, per state a window can rest in: the CPU time of the program and
// all its descendants (the web and network processes) over a fixed window, and their memory
// (PSS), beside the same figures for empty web views on the same display (empty_views, the floor),
// measured in the same run. Printed, not asserted: the goal is under 1 % of one core per state.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_context/application_context.hpp"
#include "backend/events/page_names.hpp"
#include "backend/windowing/window_placement.hpp"
#include "shell/platform/linux/tests/process_usage.hpp"
#include "shell/platform/linux/tests/program_fixture.hpp"
#include "testing/beside_this_program.hpp"
#include "testing/pulse_daemon.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// Runs of all states, one after the other; each state's window is measured once per run. The
// first part of each state is left out: after a start, the program's and WebKit's own start-up
// work, which goes on for a few seconds after the pages have loaded (seen with empty views too),
// longer on a loaded machine; after a change of state, the page laying out and painting what
// changed. A fixed wait caught that tail in some runs, so the window starts once the tree has
// settled (below), within a bound.
// A sanitized build's figures say nothing of the program's: one run there keeps the test's paths
// checked at a third of its time.
constexpr int k_runs = k_sanitized_build ? 1 : 3;
constexpr auto k_window = 2500ms;
constexpr std::size_t k_busiest_threads = 6;

// Settled: k_quiet_probes successive probes of k_probe each used less than k_quiet_percent of
// one core (the scheduler's run time of the whole tree), probing from `least` after the program
// is ready or the state changed; at `most` the window starts anyway, and the figure says that it
// did. The threshold lies above the goal (1 %), so that a state that rests a little above the goal
// still settles and is measured as it rests; the start-up's tail (JavaScript's collector and the
// pages' first work) runs at several per cent to tens of per cent.
constexpr auto k_probe = 500ms;
constexpr int k_quiet_probes = 2;
constexpr double k_quiet_percent = 1.5;
struct settle_bounds {
  std::chrono::milliseconds least;
  std::chrono::milliseconds most;
};
constexpr settle_bounds k_after_start{1s, 12s};
// The overlay's final lines leave 15 s after they came: its state with three lines must have been
// measured by then, after the live session's window and the stop.
constexpr settle_bounds k_after_change{500ms, 4s};
// The live session is no state at rest and never quiet: a fixed wait.
constexpr settle_bounds k_live{1500ms, 1500ms};

struct settled_at {
  double seconds = 0;  // from the start or change to the window
  bool quiet = false;  // false: the window started at the bound
};

// Waits until the tree of `root` has settled or `bounds.most` has passed.
settled_at settle(pid_t root, settle_bounds bounds) {
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(since + bounds.least);
  int quiet = 0;
  bool settled = bounds.least >= bounds.most;
  while (!settled && std::chrono::steady_clock::now() + k_probe <= since + bounds.most) {
    const auto before = read_cpu(root);
    std::this_thread::sleep_for(k_probe);
    quiet = cpu_between(before, read_cpu(root)).run_percent() < k_quiet_percent ? quiet + 1 : 0;
    settled = quiet >= k_quiet_probes;
  }
  if (!settled)
    std::this_thread::sleep_until(since + bounds.most);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count(),
          settled || bounds.least >= bounds.most};
}

struct state_figures {
  std::string name;
  std::string controls;  // the controls window's size while measured
  std::vector<cpu_use> cpu;
  std::vector<double> pss_mb;
  std::vector<double> settled_s;
  int unsettled = 0;                // runs whose window started at the bound
  std::vector<thread_use> busiest;  // in the first run's window
};

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string size_text(const WindowBounds& box) {
  return std::to_string(box.width) + "x" + std::to_string(box.height);
}

std::string place_text(const WindowBounds& box) {
  return size_text(box) + "+" + std::to_string(box.x) + "+" + std::to_string(box.y);
}

double mb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

// A tree's memory in one state: per process (the root, the web process, the network process)
// its PSS per kind of mapping.
struct tree_kinds {
  std::vector<process_memory> processes;
  std::map<std::string, std::map<mapping_kind, long>> by_role;
};

// What a process of the tree is, the same for the program and the empty views.
std::string role_of(const process_memory& process, pid_t root) {
  if (process.pid == root)
    return "root";
  if (process.name.starts_with("WebKitWebProces"))
    return "web";
  if (process.name.starts_with("WebKitNetworkPr"))
    return "network";
  return "other";
}

tree_kinds read_kinds(pid_t root) {
  tree_kinds out;
  out.processes = tree_memory(root);
  for (const auto& process : out.processes) {
    for (const auto& [kind, kb] : pss_by_kind(process.pid))
      out.by_role[role_of(process, root)][kind] += kb;
  }
  return out;
}

long kb_of(const tree_kinds& tree, const std::string& role, mapping_kind kind) {
  const auto found = tree.by_role.find(role);
  if (found == tree.by_role.end())
    return 0;
  const auto kb = found->second.find(kind);
  return kb == found->second.end() ? 0 : kb->second;
}

// Per kind of mapping: the program's PSS by process, the empty views' by process, and what the
// program adds in all.
void print_kinds(const tree_kinds& program, const tree_kinds& floor) {
  const std::vector<std::string> roles{"root", "web", "network", "other"};
  std::printf(
      "[figure] PSS by kind of mapping, MB, in the first run: the program with its sign-in panel "
      "expanded (its own process, the web process, the network process), the empty views (the "
      "same), and what the program adds\n");
  std::printf("[figure]   %-52s %7s %7s %7s | %7s %7s %7s | %7s\n", "kind", "program", "web",
              "network", "views", "web", "network", "added");
  std::map<std::string, long> program_sums, floor_sums;
  for (int value = 0; value <= static_cast<int>(mapping_kind::other); ++value) {
    const auto kind = static_cast<mapping_kind>(value);
    long added = 0;
    for (const auto& role : roles) {
      program_sums[role] += kb_of(program, role, kind);
      floor_sums[role] += kb_of(floor, role, kind);
      added += kb_of(program, role, kind) - kb_of(floor, role, kind);
    }
    std::printf("[figure]   %-52s %7.1f %7.1f %7.1f | %7.1f %7.1f %7.1f | %+7.1f\n",
                mapping_kind_name(kind), mb(kb_of(program, "root", kind)),
                mb(kb_of(program, "web", kind)), mb(kb_of(program, "network", kind)),
                mb(kb_of(floor, "root", kind)), mb(kb_of(floor, "web", kind)),
                mb(kb_of(floor, "network", kind)), mb(added));
  }
  long added = 0;
  for (const auto& role : roles)
    added += program_sums[role] - floor_sums[role];
  std::printf("[figure]   %-52s %7.1f %7.1f %7.1f | %7.1f %7.1f %7.1f | %+7.1f\n", "all",
              mb(program_sums["root"]), mb(program_sums["web"]), mb(program_sums["network"]),
              mb(floor_sums["root"]), mb(floor_sums["web"]), mb(floor_sums["network"]), mb(added));
  if (program_sums["other"] + floor_sums["other"] > 0)
    std::printf("[figure]   other processes: the program %.1f, the empty views %.1f\n",
                mb(program_sums["other"]), mb(floor_sums["other"]));
}

// The figures of every state in the order first measured.
class figure_table {
 public:
  state_figures& of(const std::string& name) {
    const auto found = std::find_if(m_states.begin(), m_states.end(),
                                    [&](const state_figures& state) { return state.name == name; });
    if (found != m_states.end())
      return *found;
    m_states.push_back({name, {}, {}, {}, {}, 0, {}});
    return m_states.back();
  }

  void print() const {
    if (k_sanitized_build)
      std::printf("[figure] (a sanitized build: these figures are not the program's)\n");
    const auto sec = [](auto d) {
      return std::chrono::duration<double>(d).count();
    };
    std::printf(
        "[figure] at rest, %d interleaved runs: CPU of the process and all its descendants over "
        "%.1f s, starting once the tree settled (%d successive %.1f s probes under %.1f %% of one "
        "core by the scheduler's run time, probed from %.1f s after the pages are ready, at most "
        "%.1f s, or "
        "from %.1f s after a change of state, at most %.1f s; the live session after a fixed "
        "%.1f s): the median of the kernel's user+system time, and in %% of one core its median "
        "[lowest, highest] and the median of the scheduler's run time; PSS at the window's end, "
        "median; 'from' is the median time from the start or change to the window, with the runs "
        "that did not settle and were measured at the bound after '!'\n",
        k_runs, sec(k_window), k_quiet_probes, sec(k_probe), k_quiet_percent,
        sec(k_after_start.least), sec(k_after_start.most), sec(k_after_change.least),
        sec(k_after_change.most), sec(k_live.least));
    std::printf("[figure]   %-52s %-9s %7s %7s %17s %7s %8s %8s\n", "state", "controls", "CPU ms",
                "CPU", "[spread]", "run", "PSS MB", "from s");
    for (const auto& state : m_states) {
      std::vector<double> seconds, cpu, run;
      for (const auto& use : state.cpu) {
        seconds.push_back(use.cpu_seconds);
        cpu.push_back(use.cpu_percent());
        run.push_back(use.run_percent());
      }
      const auto [lowest, highest] = std::minmax_element(cpu.begin(), cpu.end());
      const std::string unsettled =
          state.unsettled > 0 ? " !" + std::to_string(state.unsettled) : "";
      std::printf("[figure]   %-52s %-9s %7.0f %6.2f%% [%6.2f, %6.2f] %6.2f%% %8.1f %6.1f%s\n",
                  state.name.c_str(), state.controls.c_str(), 1000 * median(seconds), median(cpu),
                  cpu.empty() ? 0.0 : *lowest, cpu.empty() ? 0.0 : *highest, median(run),
                  median(state.pss_mb), median(state.settled_s), unsettled.c_str());
    }
    std::printf(
        "[figure] the threads that ran most in each state's window of the first run: process, "
        "thread, run time in ms, wake-ups (the times it slept of its own accord)\n");
    for (const auto& state : m_states) {
      std::printf("[figure]   %s\n", state.name.c_str());
      for (const auto& thread : state.busiest)
        std::printf("[figure]     %-16s %-16s %7d %8.2f %6ld\n", thread.process.c_str(),
                    thread.thread.c_str(), static_cast<int>(thread.tid), thread.run_ms,
                    thread.wakeups);
    }
  }

 private:
  std::vector<state_figures> m_states;
};

// The program reaches the signed-out states on its own: the sign-in panel expanded at start, what
// the tray's Show Controls then shows, and the settings dialog (its shortcut). The signed-in bar
// and the overlay with lines on it need its test build (stand-ins for its servers): a session
// runs with speech off, capturing the microphone of the test's sound server, and its provider
// sends three lines, which the overlay shows while the bar's usage gauge is active. That is
// measured too, though it is no state at rest (capture, the provider's connection and the lease
// run). Then the session is stopped, as the controls page stops it, and the overlay, which keeps
// a final line for 15 s, shows the three lines with nothing running: the state at rest. The
// audio window is idle throughout. The floor: three empty transparent views at the program's window
// sizes (the controls one expanded), two shown and one realised and hidden, as the program has
// them.
TEST_F(ProgramTest, PrintsItsCpuAndMemoryAtRestBesideEmptyViews) {
  quillora::testing::pulse_daemon pulse;
  ASSERT_TRUE(pulse.start()) << "the private PulseAudio server did not start";
  const auto work_area = desktop_work_area();
  const auto expanded = windowing::expanded_bounds(work_area, k_desktop_scale);
  WindowBounds audio{0, 0, 0, 0};
  for (const auto& window : app_context::make_application_description().windows) {
    if (window.label == events::k_audio_label)
      audio = {0, 0, window.width, window.height};
  }
  const auto empty_views = quillora::testing::beside_this_program(QUILLORA_EMPTY_VIEWS_PATH);

  figure_table figures;
  tree_kinds program_kinds, floor_kinds;
  // Measures the tree of `root` in the state `name`, which it has just reached, once it settled;
  // the first run keeps the screen as `shot`, when named.
  const auto measure = [&](const std::string& name, pid_t root, int run, const std::string& shot,
                           settle_bounds bounds, bool with_controls = true) {
    const auto settled = settle(root, bounds);
    const auto threads_before = read_threads(root);
    const auto before = read_cpu(root);
    std::this_thread::sleep_for(k_window);
    const auto after = read_cpu(root);
    auto& state = figures.of(name);
    if (run == 0)
      state.busiest = busiest_threads(threads_before, read_threads(root), k_busiest_threads);
    state.cpu.push_back(cpu_between(before, after));
    state.pss_mb.push_back(mb(total_pss_kb(tree_memory(root))));
    state.settled_s.push_back(settled.seconds);
    state.unsettled += settled.quiet ? 0 : 1;
    if (with_controls) {
      const auto controls = geometry_of(window_titled(title_of(events::k_controls_label)));
      state.controls = controls ? size_text(controls->bounds) : "?";
    } else {
      state.controls = "-";
    }
    if (run == 0 && !shot.empty())
      keep_screenshot(shot);
  };

  for (int run = 0; run < k_runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    {
      session_panel().forget_items();
      ASSERT_NO_FATAL_FAILURE(start_and_wait_until_ready());
      std::optional<x_geometry> seen;
      ASSERT_TRUE(controls_reach(expanded, seen)) << geometry_text(seen);
      const auto pid = m_program->pid();
      measure("sign-in panel expanded", pid, run, "rest-sign-in-expanded", k_after_start);
      if (run == 0)
        program_kinds = read_kinds(pid);
      ASSERT_NO_FATAL_FAILURE(show_controls_from_the_tray());
      measure("signed out, after the tray's Show Controls", pid, run, "rest-signed-out-bar",
              k_after_change);
      ASSERT_NO_FATAL_FAILURE(open_settings_with_the_shortcut());
      measure("settings dialog open", pid, run, "rest-settings-dialog", k_after_change);
      m_program.reset();
    }
    {
      ASSERT_NO_FATAL_FAILURE(start_probe_at_rest(probe_sign_in::signed_in));
      const auto pid = m_program->pid();
      measure("signed-in bar (test build)", pid, run, "rest-signed-in-bar", k_after_start);
      ASSERT_TRUE(probe_command("start three-lines"));
      ASSERT_TRUE(poll_until(
          [&] {
            const auto updates = stderr_lines_starting("[probe] event overlay subtitle://update ");
            return std::any_of(updates.begin(), updates.end(), [](const std::string& line) {
              return line.find(R"("translatedText":"Nos vemos allí.")") != std::string::npos;
            });
          },
          60s))
          << program_stderr();
      measure("live session, three lines (test build; not at rest)", pid, run,
              "live-session-three-lines", k_live);
      // What the overlay shows when the session stops, the newest line last, stays as it is.
      const auto shown = overlay_lines();
      ASSERT_TRUE(shown && !shown->empty() && shown->back() == "Nos vemos allí.")
          << "the overlay during the session; its updates:\n"
          << overlay_updates();
      ASSERT_NO_FATAL_FAILURE(stop_probe_session());
      ASSERT_EQ(overlay_lines(), shown) << "the overlay after the session's stop; its updates:\n"
                                        << overlay_updates();
      measure("overlay with three lines shown (test build)", pid, run, "", k_after_change);
      // Final lines leave the overlay 15 s after they came: the window must have ended before.
      EXPECT_EQ(overlay_lines(), shown) << "the lines left the overlay while it was measured: the "
                                           "figure is not of its state; its "
                                           "updates:\n"
                                        << overlay_updates();
      if (run == 0)
        keep_screenshot("rest-three-lines");
      m_program.reset();
    }
    {
      child_process floor(
          {empty_views, place_text(work_area), place_text(expanded), size_text(audio)},
          m_dir / "floor.out", m_dir / "floor.err");
      ASSERT_TRUE(poll_until(
          [&] {
            return file_text(m_dir / "floor.err").find("[empty-views] loaded") != std::string::npos;
          },
          60s))
          << file_text(m_dir / "floor.err");
      measure("empty views (floor)", floor.pid(), run, "rest-empty-views", k_after_start, false);
      if (run == 0)
        floor_kinds = read_kinds(floor.pid());
    }
  }

  figures.print();
  print_kinds(program_kinds, floor_kinds);
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
