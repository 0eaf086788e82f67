#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

// A desktop shell without a desktop, for tests. It keeps the state a window system would (shown,
// focused, bounds, mouse pass-through, reloads) and records every call it receives, in order, as
// one line of text each, so a test can compare the exact sequence a task produced.
//
// The thread that fires shortcuts, tray items, exit requests and page requests stands in for the
// main thread: the handlers run on it, inside the fire call. Work queued for the main thread
// (run_on_main_thread, request_exit) waits in a queue until run_main_thread_tasks() or run()
// takes it. Every operation is thread-safe; no handler is called under the shell's lock.
//
// Recorded lines (labels and ids as given):
//   window_labels | has_window L | show L | hide L | focus L | set_position L X Y |
//   set_size L W H | set_ignore_cursor_events L true|false | reload L | scale_factor L |
//   primary_monitor | monitor_work_area L | emit L EVENT PAYLOAD | run_on_main_thread |
//   request_exit CODE | exit_request CODE proceed|prevent | register_shortcut A |
//   unregister_shortcut A | create_tray ID | set_tray_item_enabled ID ITEM true|false |
//   set_tray_item_checked ID ITEM true|false | request L COMMAND | run | setup_failed TEXT |
//   handler_threw TEXT
// A call that fails is recorded like one that succeeds. A handler or queued work that throws is
// caught at its root, as the interface promises: the throw is recorded and the shell goes on.
namespace quillora::testing {

class headless_shell final : public shell::desktop_shell {
 public:
  // The window calls that a test can make fail.
  enum class window_op {
    show,
    hide,
    focus,
    set_position,
    set_size,
    set_ignore_cursor_events,
    reload,
    scale_factor
  };

  struct window_state {
    bool visible = false;
    bool focused = false;
    bool ignores_cursor = false;
    shell::WindowBounds bounds{};
    double scale_factor = 1.0;
    std::optional<shell::WindowBounds> work_area;
    int reloads = 0;
  };

  // What a page request received back: every answer the shell carried to the page (at most one
  // when the reply handle works).
  class reply_record {
   public:
    [[nodiscard]] std::vector<shell::page_reply> replies() const;
    // The one answer; none before it came.
    [[nodiscard]] std::optional<shell::page_reply> reply() const;

   private:
    friend class headless_shell;
    mutable std::mutex m_mutex;
    std::vector<shell::page_reply> m_replies;  // guarded by m_mutex
  };

  // The windows "overlay" and "controls" (shown) and "audio" (hidden), on a 1920 x 1080 primary
  // monitor at (0, 0) whose work area is 1920 x 1040, at scale 1.0.
  headless_shell();

  // desktop_shell ----------------------------------------------------------------------------
  // run(): runs setup, then the main-thread queue, waiting for work, until an exit proceeds.
  int run(shell::setup_hook setup) override;
  shell::shell_result<void> run_on_main_thread(std::function<void()> fn) override;
  void request_exit(int code) override;
  void set_exit_request_handler(shell::exit_request_handler handler) override;
  void set_request_handler(shell::request_handler handler) override;

  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  shell::shell_result<void> show(std::string_view label) override;
  shell::shell_result<void> hide(std::string_view label) override;
  shell::shell_result<void> focus(std::string_view label) override;
  shell::shell_result<void> set_position(std::string_view label, std::int32_t x,
                                         std::int32_t y) override;
  shell::shell_result<void> set_size(std::string_view label, std::uint32_t width,
                                     std::uint32_t height) override;
  shell::shell_result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  shell::shell_result<void> reload(std::string_view label) override;
  shell::shell_result<double> scale_factor(std::string_view label) override;
  shell::shell_result<std::optional<shell::WindowBounds>> primary_monitor() override;
  std::optional<shell::WindowBounds> monitor_work_area(std::string_view label) override;

  boost::system::result<void, events::emit_error> emit_to(std::string_view label,
                                                          std::string_view event,
                                                          std::string payload_json) override;

  shell::shell_result<void> register_shortcut(std::string_view accelerator,
                                              shell::shortcut_handler handler) override;
  shell::shell_result<void> unregister_shortcut(std::string_view accelerator) override;
  shell::shell_result<void> create_tray(shell::tray_definition tray) override;
  shell::shell_result<void> set_tray_item_enabled(std::string_view tray_id,
                                                  std::string_view item_id, bool enabled) override;
  shell::shell_result<void> set_tray_item_checked(std::string_view tray_id,
                                                  std::string_view item_id, bool checked) override;

  // Setting the scene -------------------------------------------------------------------------
  void add_window(std::string label, bool visible);
  void remove_window(std::string_view label);
  void set_scale_factor(std::string_view label, double scale);
  // None: the platform cannot tell the window's monitor.
  void set_work_area(std::string_view label, std::optional<shell::WindowBounds> area);
  void set_primary_monitor(shell::shell_result<std::optional<shell::WindowBounds>> monitor);
  // From now on every `op` on `label` fails with `message` (none: succeeds again).
  void set_failure(std::string_view label, window_op op, std::optional<std::string> message);
  // From now on every emit fails with `message` (still recorded), or succeeds again.
  void refuse_events(std::optional<std::string> message);
  // From now on registering `accelerator` fails with `message`.
  void refuse_shortcut(std::string accelerator, std::string message);
  // The commands a window may call; a window without a list may call every command.
  void set_permissions(std::string label, std::set<std::string, std::less<>> commands);
  // From now on create_tray fails with `message` (none: succeeds again).
  void refuse_tray(std::optional<std::string> message);

  // Firing, on the calling thread as the main thread --------------------------------------------
  // False when nothing is registered for it (and nothing ran).
  bool fire_shortcut(std::string_view accelerator, shell::shortcut_state state);
  bool fire_tray_menu_item(std::string_view item_id);
  bool fire_tray_icon_event(const shell::tray_icon_event& event);
  // As the window system's own exit request (last window closed, session end).
  shell::exit_decision fire_exit_request(int code);
  // A page call as the shell would deliver it after the permission check.
  std::shared_ptr<reply_record> fire_page_request(
      std::string label, std::string command, shell::request_payload payload,
      std::map<std::string, std::shared_ptr<shell::page_channel>, std::less<>> channels = {});
  // Runs what is queued for the main thread now (not what that work queues); returns how much.
  std::size_t run_main_thread_tasks();

  // Looking at the result --------------------------------------------------------------------
  [[nodiscard]] std::vector<std::string> calls() const;
  void clear_calls();
  [[nodiscard]] std::optional<window_state> window(std::string_view label) const;
  [[nodiscard]] std::optional<shell::tray_definition> tray(std::string_view id) const;
  [[nodiscard]] std::vector<std::string> shortcuts() const;
  // The code of the exit that proceeded, once one did.
  [[nodiscard]] std::optional<int> exit_code() const;

 private:
  struct window_entry {
    std::string label;
    window_state state;
    std::map<window_op, std::string> failures;
  };

  void record_locked(std::string line) const;
  window_entry* find_locked(std::string_view label);
  const window_entry* find_locked(std::string_view label) const;
  // The failure of `op` on `label`, or the unknown-window text; none when the call may proceed.
  std::optional<shell::shell_error> refusal_locked(std::string_view label, window_op op) const;
  shell::shell_result<void> window_call(std::string line, std::string_view label, window_op op,
                                        const std::function<void(window_state&)>& change);
  void handle_exit_request(int code);
  shell::tray_menu_item* find_tray_item_locked(std::string_view tray_id, std::string_view item_id);
  // The icon the tray events go to: the first one made.
  std::shared_ptr<shell::tray_definition> first_tray() const;
  // Runs a handler or queued work as the real shell does: an exception ends only that call and is
  // recorded as "handler_threw TEXT". False when it threw.
  bool call_guarded(const std::function<void()>& fn) noexcept;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  mutable std::vector<std::string> m_calls;                             // guarded by m_mutex
  std::vector<window_entry> m_windows;                                  // guarded by m_mutex
  shell::shell_result<std::optional<shell::WindowBounds>> m_primary;    // guarded by m_mutex
  std::optional<std::string> m_event_refusal;                           // guarded by m_mutex
  std::optional<std::string> m_tray_refusal;                            // guarded by m_mutex
  std::map<std::string, std::string, std::less<>> m_shortcut_refusals;  // guarded by m_mutex
  std::vector<std::pair<std::string, std::shared_ptr<shell::shortcut_handler>>>
      m_shortcuts;                                               // guarded by m_mutex
  std::vector<std::shared_ptr<shell::tray_definition>> m_trays;  // guarded by m_mutex
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>>
      m_permissions;                                            // guarded by m_mutex
  std::shared_ptr<shell::exit_request_handler> m_exit_handler;  // guarded by m_mutex
  std::shared_ptr<shell::request_handler> m_request_handler;    // guarded by m_mutex
  std::deque<std::function<void()>> m_main_queue;               // guarded by m_mutex
  std::optional<int> m_exit_code;                               // guarded by m_mutex
  bool m_setup_failed = false;  // guarded by m_mutex; the loop then never ran
};

}  // namespace quillora::testing
