#include "backend/app_shell/app_run.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/app_shell/app_command_context.hpp"
#include "backend/app_shell/shutdown.hpp"
#include "backend/commands/app_commands.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/error/diagnostic_log.hpp"
#include "backend/events/page_names.hpp"
#include "backend/runtime/blocking.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/worker_pool.hpp"
#include "backend/windowing/overlay_state_cell.hpp"
#include "backend/windowing/window_setup.hpp"

namespace quillora::app_shell {

namespace {

using steady = std::chrono::steady_clock;

void write_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Ends the process with `code` unless disarmed in time: the take-down's own deadline. A stuck
// capture stop or blocking call would otherwise hang the exit, or have its memory freed under it.
class teardown_watchdog {
 public:
  teardown_watchdog(std::chrono::milliseconds limit, int code, line_writer write_line)
      : m_thread([this, limit, code, write = std::move(write_line)] {
          std::unique_lock lock(m_mutex);
          if (m_cv.wait_for(lock, limit, [this] { return m_disarmed; }))
            return;
          write(error::format_program_line(
              "shutdown", "the run-time did not stop in time; ending the process now"));
          std::_Exit(code);
        }) {}

  ~teardown_watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_disarmed = true;
    }
    m_cv.notify_one();
    m_thread.join();
  }

  teardown_watchdog(const teardown_watchdog&) = delete;
  teardown_watchdog& operator=(const teardown_watchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_disarmed = false;  // guarded by m_mutex
  std::thread m_thread;
};

std::chrono::milliseconds remaining(steady::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Aborts the bridges and waits, within the limit, until each has ended, so that none is stopped
// half-way through an event.
void end_bridges(std::vector<runtime::join_handle<void>>& bridges,
                 const boost::asio::any_io_executor& executor, steady::time_point until) {
  if (bridges.empty())
    return;
  for (const auto& bridge : bridges)
    bridge.abort();
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  auto join_all = [&bridges, ended]() -> boost::asio::awaitable<void> {
    for (auto& bridge : bridges)
      (void)co_await bridge.join();
    ended->set_value();
  };
  auto joiner = runtime::spawn(executor, std::move(join_all));
  if (future.wait_for(remaining(until)) != std::future_status::ready) {
    // A bridge that did not end in time stays where it is; the workers stop next, and the process
    // ends without freeing what it holds.
    joiner.abort();
  }
}

// Stops every capture that feeds the router: their threads wake tasks on the run-time, which
// must still exist while they run.
void stop_captures(AppState& state) {
  if (!state.runtime || !state.runtime->parts().audio)
    return;
  (void)state.runtime->parts().audio->stop_system_audio();
  (void)state.runtime->parts().audio->stop_microphone();
}

}  // namespace

std::string startup_line(const std::vector<std::string>& labels) {
  std::string list = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0)
      list += ", ";
    list += '"';
    list += labels[i];
    list += '"';
  }
  list += ']';
  std::string message = "webview windows created=";
  message += list;
  return error::format_program_line("startup", message);
}

shell::shell_result<void> setup_shell(const app_handle& app,
                                      const stored_credential_active& stored_credential,
                                      std::vector<runtime::join_handle<void>>& bridges) {
  auto& shell = *app.shell;
  if (!shell.has_window(events::k_overlay_label))
    return shell::shell_error{"overlay window is unavailable"};
  if (!shell.has_window(events::k_controls_label))
    return shell::shell_error{"controls window is unavailable"};

  windowing::window_actions actions{
      app.shell,
      std::make_shared<windowing::shell_overlay_flags>(
          std::weak_ptr<shell::desktop_shell>(app.shell), app.state->overlay),
      app.state->executor};
  if (auto ready = windowing::setup_windows_tray_and_shortcuts(actions); !ready)
    return ready;

  if (auto auth = spawn_auth_event_bridge(app, stored_credential))
    bridges.push_back(std::move(*auth));
  if (auto usage = spawn_session_event_bridge(app))
    bridges.push_back(std::move(*usage));
  bridges.push_back(spawn_stt_event_bridge(app));
  bridges.push_back(spawn_error_event_bridge(app));
  if (auto tts = spawn_tts_event_bridge(app))
    bridges.push_back(std::move(*tts));
  return {};
}

shell::shell_result<void> setup(const app_handle& app,
                                const stored_credential_active& stored_credential,
                                std::vector<runtime::join_handle<void>>& bridges,
                                const line_writer& write_line) {
  write_line(startup_line(app.shell->window_labels()));
  return setup_shell(app, stored_credential, bridges);
}

void run(run_options options) {
  line_writer write_line = options.write_line ? options.write_line : line_writer(write_to_stderr);

  // The shell comes first, while this is the process's only thread of ours (the platform may set
  // the environment for the libraries it starts), and because it starts the pages: their web
  // process then starts up while the state below is built, which reads the keyring.
  auto built = options.make_shell ? options.make_shell()
                                  : shell::shell_result<std::shared_ptr<shell::desktop_shell>>(
                                        shell::shell_error{"no shell"});

  runtime::worker_pool pool(std::max(4u, options.worker_threads), [](std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {}
    std::string message = "a run-time handler threw: ";
    message += what;
    error::write_program_log("runtime", message);
  });

  auto inputs = std::move(options.inputs);
  inputs.executor = pool.executor();
  if (!inputs.clock)
    inputs.clock = std::make_shared<runtime::real_clock>();
  auto state = make_app_state(std::move(inputs));

  std::shared_ptr<shell::desktop_shell> shell;
  int code = k_build_failed_code;
  std::vector<runtime::join_handle<void>> bridges;
  if (!built || !*built) {
    std::string line(k_build_failed_text);
    line += ": ";
    line += built ? std::string("no shell") : built.error().message;
    line += '\n';
    write_line(line);
  } else {
    shell = std::move(*built);
    auto dispatcher = std::make_shared<const commands::command_dispatcher>(
        pool.executor(), commands::make_command_bodies(make_command_context(state), shell));
    shell->set_request_handler(
        [dispatcher](shell::page_request& request) { return dispatcher->invoke_handler(request); });
    std::weak_ptr<shell::desktop_shell> weak_shell = shell;
    shell->set_exit_request_handler([state, weak_shell](int requested) {
      auto exit = [weak_shell](int exit_code) {
        if (auto live = weak_shell.lock())
          live->request_exit(exit_code);
      };
      return on_exit_request(*state, requested, std::move(exit)) == exit_decision::prevent
                 ? shell::exit_decision::prevent
                 : shell::exit_decision::proceed;
    });
    const app_handle app{shell, state};
    code = shell->run([&app, &options, &bridges, &write_line] {
      return setup(app, options.stored_credential, bridges, write_line);
    });
    // Every exit that went through the hook ends the program with 0, whatever code it carried;
    // only a failed setup (which no exit request precedes) keeps the shell's code.
    if (state->shutting_down.load())
      code = 0;
  }

  // Everything that could still touch the state stops, in this order: the captures (whose
  // threads wake tasks on the run-time), the bridges (so none is cut off mid-send), the workers,
  // then every blocking call still writing into a task's frame. Past the limit the process ends
  // at once.
  {
    const auto until = steady::now() + options.teardown_limit;
    const teardown_watchdog watchdog(options.teardown_limit, code, write_line);
    stop_captures(*state);
    end_bridges(bridges, pool.executor(), until);
    pool.stop();
    if (!runtime::wait_for_blocking_calls(remaining(until)))
      write_line(error::format_program_line(
          "shutdown", "a blocking call did not end in time; ending the process now"));
  }
  std::fflush(nullptr);
  if (options.end_process)
    options.end_process(code);
  std::_Exit(code);
}

}  // namespace quillora::app_shell
