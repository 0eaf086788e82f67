/*
 * Runs a desktop shell without a screen: windows, shortcuts and trays are entries in memory, and
 * the window, event, shortcut and tray calls change them. Those calls first append a text line to
 * m_calls, so refused ones show up too. A test sets the scene, drives the main queue with run or
 * run_main_thread_tasks, triggers handlers through the fire methods, and then reads the log and
 * the state. One non-recursive m_mutex guards the shared state; handlers and queued tasks run
 * through call_guarded with it released, so they may call back into the shell.
 */
#include "testing/headless_shell.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quillora::testing {

namespace {

std::string flag_text(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// Copies under the record's own mutex, not the shell's, because an answer may be added after
// fire_page_request has returned.
std::vector<shell::page_reply> headless_shell::reply_record::replies() const {
  std::lock_guard lock(m_mutex);
  return m_replies;
}

// Gives the first answer even if more were recorded; replies shows them all. Nullopt means nothing
// has answered yet.
std::optional<shell::page_reply> headless_shell::reply_record::reply() const {
  std::lock_guard lock(m_mutex);
  if (m_replies.empty())
    return std::nullopt;
  return m_replies.front();
}

// Starts with three windows, of which only "audio" is hidden, and a 1920 by 1080 primary monitor.
// add_window writes no log line, so calls is empty after construction.
headless_shell::headless_shell()
    : m_primary(std::optional<shell::WindowBounds>(shell::WindowBounds{0, 0, 1920, 1080})) {
  add_window("overlay", true);
  add_window("controls", true);
  add_window("audio", false);
}

// Event loop ----------------------------------------------------------------------------------

int headless_shell::run(shell::setup_hook setup) {
  {
    std::lock_guard lock(m_mutex);
    record_locked("run");
  }
  if (setup) {
    // The hook is caught at its root like every handler: a throw is a failed setup.
    shell::shell_result<void> done = shell::shell_error{"the setup hook threw"};
    // The setup hook runs on the calling thread with the mutex released, so it can register
    // handlers, create trays and queue tasks. Those tasks wait in m_main_queue until the loop
    // below starts.
    if (!call_guarded([&] { done = setup(); }))
      done = shell::shell_error{"the setup hook threw"};
    if (!done) {
      std::lock_guard lock(m_mutex);
      record_locked("setup_failed " + done.error().message);
      // The loop has ended before it began: later work is refused, as after an exit.
      m_setup_failed = true;
      // Tasks that the hook queued before it failed are dropped without being run.
      m_main_queue.clear();
      return 1;
    }
  }
  std::unique_lock lock(m_mutex);
  // The exit code is tested before each task as well as after each wait. With a task, an exit
  // request for 3 and another task queued, the first task runs, the request sets the code to 3 if
  // the handler lets it proceed, and run returns 3 with the last task still queued. A code set
  // before run was called ends the loop at once, after setup.
  while (!m_exit_code) {
    m_wake.wait(lock, [this] { return !m_main_queue.empty() || m_exit_code.has_value(); });
    while (!m_main_queue.empty() && !m_exit_code) {
      // The task is moved out and removed before the unlock, since a running task may add to the
      // queue. Holding the lock during the call would deadlock as soon as the task called a shell
      // method that takes it.
      auto fn = std::move(m_main_queue.front());
      m_main_queue.pop_front();
      lock.unlock();
      call_guarded(fn);
      lock.lock();
    }
  }
  return *m_exit_code;
}

// Only queues the function, even when called from the thread inside run, so it never runs before
// this call returns. The attempt is logged before the check, so a refused one is visible in calls.
shell::shell_result<void> headless_shell::run_on_main_thread(std::function<void()> fn) {
  std::lock_guard lock(m_mutex);
  record_locked("run_on_main_thread");
  if (m_exit_code || m_setup_failed)
    return shell::shell_error{"the event loop has ended"};
  m_main_queue.push_back(std::move(fn));
  m_wake.notify_all();
  return {};
}

// The exit takes its turn in the queue instead of setting the code here. Tasks queued earlier run
// first, and the exit handler is called on the thread that drains the queue.
void headless_shell::request_exit(int code) {
  std::lock_guard lock(m_mutex);
  record_locked("request_exit " + std::to_string(code));
  m_main_queue.push_back([this, code] { handle_exit_request(code); });
  m_wake.notify_all();
}

void headless_shell::set_exit_request_handler(shell::exit_request_handler handler) {
  std::lock_guard lock(m_mutex);
  // Kept behind a shared pointer so that fire_exit_request can hold the handler while it runs
  // unlocked, even if another one is set meanwhile. The request handler is stored the same way.
  m_exit_handler = std::make_shared<shell::exit_request_handler>(std::move(handler));
}

void headless_shell::set_request_handler(shell::request_handler handler) {
  std::lock_guard lock(m_mutex);
  m_request_handler = std::make_shared<shell::request_handler>(std::move(handler));
}

void headless_shell::handle_exit_request(int code) {
  (void)fire_exit_request(code);
}

// Asks the handler and, when the exit proceeds, stores the code that ends run. With no handler the
// answer is proceed. Once a code is stored, later calls return proceed without asking the handler
// or logging.
shell::exit_decision headless_shell::fire_exit_request(int code) {
  std::shared_ptr<shell::exit_request_handler> handler;
  {
    std::lock_guard lock(m_mutex);
    if (m_exit_code)
      return shell::exit_decision::proceed;
    handler = m_exit_handler;
  }
  // A handler that throws holds nothing back.
  auto decision = shell::exit_decision::proceed;
  if (handler && *handler)
    call_guarded([&] { decision = (*handler)(code); });
  std::lock_guard lock(m_mutex);
  const bool proceeds = decision == shell::exit_decision::proceed;
  record_locked("exit_request " + std::to_string(code) + (proceeds ? " proceed" : " prevent"));
  // The code is checked again because the lock was released during the handler, which may itself
  // have fired another exit. The first stored code wins: if a nested exit with 2 proceeded, an
  // outer exit with 5 leaves 2 in place.
  if (proceeds && !m_exit_code) {
    m_exit_code = code;
    m_wake.notify_all();
  }
  return decision;
}

// Lets a test run queued work without entering the blocking loop. It takes the whole queue in one
// swap, so a task queued by one of these tasks waits for the next call. The returned count
// includes tasks that threw.
std::size_t headless_shell::run_main_thread_tasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_main_queue);
  }
  for (auto& fn : batch)
    call_guarded(fn);
  return batch.size();
}

// Must be called without m_mutex: both catch branches lock it to log the throw. False means only
// that fn threw; what fn decided comes back through variables it captured.
bool headless_shell::call_guarded(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    std::lock_guard lock(m_mutex);
    record_locked(std::string("handler_threw ") + e.what());
  } catch (...) {
    std::lock_guard lock(m_mutex);
    record_locked("handler_threw");
  }
  return false;
}

// Windows ------------------------------------------------------------------------------------

void headless_shell::record_locked(std::string line) const {
  m_calls.push_back(std::move(line));
}

// The caller must hold m_mutex and use the pointer only while holding it, since adding or removing
// windows can move the entries. If two windows share a label, the first one added is found.
headless_shell::window_entry* headless_shell::find_locked(std::string_view label) {
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [label](const window_entry& w) { return w.label == label; });
  return it == m_windows.end() ? nullptr : &*it;
}

const headless_shell::window_entry* headless_shell::find_locked(std::string_view label) const {
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [label](const window_entry& w) { return w.label == label; });
  return it == m_windows.end() ? nullptr : &*it;
}

// A missing window is reported before any scripted failure, because failures are stored in the
// window's own entry. Nullopt means the call may go ahead and that find_locked will not return
// null while the lock is still held.
std::optional<shell::shell_error> headless_shell::refusal_locked(std::string_view label,
                                                                 window_op op) const {
  const auto* w = find_locked(label);
  if (!w)
    return shell::shell_error{"window not found: " + std::string(label)};
  if (auto it = w->failures.find(op); it != w->failures.end())
    return shell::shell_error{it->second};
  return std::nullopt;
}

// Shared path of the calls that change a window: log the line, check for refusal, apply the
// change. The lock is held throughout, so the log order matches the order of the changes, and a
// refused call leaves the state untouched. The change callback must not call shell methods, which
// would lock m_mutex again.
shell::shell_result<void> headless_shell::window_call(
    std::string line, std::string_view label, window_op op,
    const std::function<void(window_state&)>& change) {
  std::lock_guard lock(m_mutex);
  record_locked(std::move(line));
  if (auto refused = refusal_locked(label, op))
    return *refused;
  change(find_locked(label)->state);
  return {};
}

std::vector<std::string> headless_shell::window_labels() const {
  std::lock_guard lock(m_mutex);
  record_locked("window_labels");
  std::vector<std::string> labels;
  for (const auto& w : m_windows)
    labels.push_back(w.label);
  return labels;
}

bool headless_shell::has_window(std::string_view label) const {
  std::lock_guard lock(m_mutex);
  record_locked("has_window " + std::string(label));
  return find_locked(label) != nullptr;
}

shell::shell_result<void> headless_shell::show(std::string_view label) {
  return window_call("show " + std::string(label), label, window_op::show,
                     [](window_state& w) { w.visible = true; });
}

// Hiding also clears the focus, so a hidden window does not still count as focused; showing it
// again does not bring the focus back.
shell::shell_result<void> headless_shell::hide(std::string_view label) {
  return window_call("hide " + std::string(label), label, window_op::hide, [](window_state& w) {
    w.visible = false;
    w.focused = false;
  });
}

shell::shell_result<void> headless_shell::focus(std::string_view label) {
  return window_call("focus " + std::string(label), label, window_op::focus,
                     [](window_state& w) { w.focused = true; });
}

shell::shell_result<void> headless_shell::set_position(std::string_view label, std::int32_t x,
                                                       std::int32_t y) {
  return window_call(
      "set_position " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y),
      label, window_op::set_position, [x, y](window_state& w) {
        w.bounds.x = x;
        w.bounds.y = y;
      });
}

shell::shell_result<void> headless_shell::set_size(std::string_view label, std::uint32_t width,
                                                   std::uint32_t height) {
  return window_call(
      "set_size " + std::string(label) + " " + std::to_string(width) + " " + std::to_string(height),
      label, window_op::set_size, [width, height](window_state& w) {
        w.bounds.width = width;
        w.bounds.height = height;
      });
}

shell::shell_result<void> headless_shell::set_ignore_cursor_events(std::string_view label,
                                                                   bool ignore) {
  return window_call("set_ignore_cursor_events " + std::string(label) + " " + flag_text(ignore),
                     label, window_op::set_ignore_cursor_events,
                     [ignore](window_state& w) { w.ignores_cursor = ignore; });
}

shell::shell_result<void> headless_shell::reload(std::string_view label) {
  return window_call("reload " + std::string(label), label, window_op::reload,
                     [](window_state& w) { ++w.reloads; });
}

// Does not use window_call because it returns a value instead of making a change, but it keeps the
// same order of logging, refusal and access.
shell::shell_result<double> headless_shell::scale_factor(std::string_view label) {
  std::lock_guard lock(m_mutex);
  record_locked("scale_factor " + std::string(label));
  if (auto refused = refusal_locked(label, window_op::scale_factor))
    return *refused;
  return find_locked(label)->state.scale_factor;
}

shell::shell_result<std::optional<shell::WindowBounds>> headless_shell::primary_monitor() {
  std::lock_guard lock(m_mutex);
  record_locked("primary_monitor");
  return m_primary;
}

// An unknown window and a window without a work area both give nullopt, and failures set with
// set_failure are not consulted here.
std::optional<shell::WindowBounds> headless_shell::monitor_work_area(std::string_view label) {
  std::lock_guard lock(m_mutex);
  record_locked("monitor_work_area " + std::string(label));
  const auto* w = find_locked(label);
  return w ? w->state.work_area : std::nullopt;
}

boost::system::result<void, events::emit_error> headless_shell::emit_to(std::string_view label,
                                                                        std::string_view event,
                                                                        std::string payload_json) {
  std::lock_guard lock(m_mutex);
  // The payload is written into the log line as given, without being parsed, so a test compares
  // the exact JSON text.
  record_locked("emit " + std::string(label) + " " + std::string(event) + " " + payload_json);
  if (m_event_refusal)
    return events::emit_error{*m_event_refusal};
  // Like the real shell: an event for a label without a window reaches nobody, and that is no
  // failure of the send.
  return {};
}

// Shortcuts and tray ----------------------------------------------------------------------------

shell::shell_result<void> headless_shell::register_shortcut(std::string_view accelerator,
                                                            shell::shortcut_handler handler) {
  std::lock_guard lock(m_mutex);
  record_locked("register_shortcut " + std::string(accelerator));
  // A scripted refusal is checked before the duplicate test, so it also decides the message for an
  // accelerator that is already registered.
  if (auto it = m_shortcut_refusals.find(accelerator); it != m_shortcut_refusals.end())
    return shell::shell_error{it->second};
  for (const auto& [registered, unused] : m_shortcuts)
    if (registered == accelerator)
      return shell::shell_error{"shortcut already registered: " + std::string(accelerator)};
  // The shared pointer lets fire_shortcut keep the handler alive through a call, even if the
  // handler unregisters its own shortcut.
  m_shortcuts.emplace_back(std::string(accelerator),
                           std::make_shared<shell::shortcut_handler>(std::move(handler)));
  return {};
}

shell::shell_result<void> headless_shell::unregister_shortcut(std::string_view accelerator) {
  std::lock_guard lock(m_mutex);
  record_locked("unregister_shortcut " + std::string(accelerator));
  auto it = std::find_if(m_shortcuts.begin(), m_shortcuts.end(),
                         [accelerator](const auto& entry) { return entry.first == accelerator; });
  if (it == m_shortcuts.end())
    return shell::shell_error{"shortcut not registered: " + std::string(accelerator)};
  m_shortcuts.erase(it);
  return {};
}

shell::shell_result<void> headless_shell::create_tray(shell::tray_definition tray) {
  std::lock_guard lock(m_mutex);
  record_locked("create_tray " + tray.id);
  if (m_tray_refusal)
    return shell::shell_error{*m_tray_refusal};
  // Ids must be unique, because the item setters and tray look an icon up by id. A refused tray is
  // not stored.
  for (const auto& existing : m_trays)
    if (existing->id == tray.id)
      return shell::shell_error{"tray icon already exists: " + tray.id};
  m_trays.push_back(std::make_shared<shell::tray_definition>(std::move(tray)));
  return {};
}

// Separators are skipped even when their id matches. The pointer leads into the stored tray's
// menu, so the caller must hold m_mutex while using it. Only the top-level entries of the menu are
// searched.
shell::tray_menu_item* headless_shell::find_tray_item_locked(std::string_view tray_id,
                                                             std::string_view item_id) {
  for (auto& tray : m_trays)
    if (tray->id == tray_id)
      for (auto& item : tray->menu)
        if (!item.separator && item.id == item_id)
          return &item;
  return nullptr;
}

shell::shell_result<void> headless_shell::set_tray_item_enabled(std::string_view tray_id,
                                                                std::string_view item_id,
                                                                bool enabled) {
  std::lock_guard lock(m_mutex);
  record_locked("set_tray_item_enabled " + std::string(tray_id) + " " + std::string(item_id) + " " +
                flag_text(enabled));
  auto* item = find_tray_item_locked(tray_id, item_id);
  if (!item)
    return shell::shell_error{"tray item not found: " + std::string(item_id)};
  // Changes the stored definition in place; copies that tray returned earlier keep the old value.
  item->enabled = enabled;
  return {};
}

shell::shell_result<void> headless_shell::set_tray_item_checked(std::string_view tray_id,
                                                                std::string_view item_id,
                                                                bool checked) {
  std::lock_guard lock(m_mutex);
  record_locked("set_tray_item_checked " + std::string(tray_id) + " " + std::string(item_id) + " " +
                flag_text(checked));
  auto* item = find_tray_item_locked(tray_id, item_id);
  if (!item || !item->checked)
    return shell::shell_error{"tray check item not found: " + std::string(item_id)};
  item->checked = checked;
  return {};
}

// Setting the scene ---------------------------------------------------------------------------

void headless_shell::add_window(std::string label, bool visible) {
  std::lock_guard lock(m_mutex);
  window_entry entry;
  entry.label = std::move(label);
  entry.state.visible = visible;
  // The default work area is 40 shorter than the primary monitor set by the constructor, 1040
  // against 1080, so a test can tell which of the two a caller used.
  entry.state.work_area = shell::WindowBounds{0, 0, 1920, 1040};
  m_windows.push_back(std::move(entry));
}

// Scripted failures go with the entry, so a window added later under the same label starts without
// them. Removing an unknown label does nothing.
void headless_shell::remove_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_windows, [label](const window_entry& w) { return w.label == label; });
}

void headless_shell::set_scale_factor(std::string_view label, double scale) {
  std::lock_guard lock(m_mutex);
  if (auto* w = find_locked(label))
    w->state.scale_factor = scale;
}

void headless_shell::set_work_area(std::string_view label,
                                   std::optional<shell::WindowBounds> area) {
  std::lock_guard lock(m_mutex);
  if (auto* w = find_locked(label))
    w->state.work_area = area;
}

void headless_shell::set_primary_monitor(
    shell::shell_result<std::optional<shell::WindowBounds>> monitor) {
  std::lock_guard lock(m_mutex);
  m_primary = std::move(monitor);
}

// The failure stays until it is cleared with nullopt, so repeated calls keep failing. The window
// must exist first: for an unknown label the setting is dropped, and adding the window later does
// not bring it back.
void headless_shell::set_failure(std::string_view label, window_op op,
                                 std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  auto* w = find_locked(label);
  if (!w)
    return;
  if (message)
    w->failures[op] = std::move(*message);
  else
    w->failures.erase(op);
}

void headless_shell::refuse_events(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_event_refusal = std::move(message);
}

void headless_shell::refuse_shortcut(std::string accelerator, std::string message) {
  std::lock_guard lock(m_mutex);
  m_shortcut_refusals[std::move(accelerator)] = std::move(message);
}

// Replaces the label's whole set rather than adding to it. A label that was never given a set may
// send any command, while an empty set refuses them all.
void headless_shell::set_permissions(std::string label,
                                     std::set<std::string, std::less<>> commands) {
  std::lock_guard lock(m_mutex);
  m_permissions[std::move(label)] = std::move(commands);
}

void headless_shell::refuse_tray(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_tray_refusal = std::move(message);
}

// Firing ------------------------------------------------------------------------------------

bool headless_shell::fire_shortcut(std::string_view accelerator, shell::shortcut_state state) {
  std::shared_ptr<shell::shortcut_handler> handler;
  std::string registered;
  {
    // Only the lookup is locked. The name and the handler are copied out so that the call below
    // works even if the shortcut is removed meanwhile.
    std::lock_guard lock(m_mutex);
    for (const auto& [name, h] : m_shortcuts)
      if (name == accelerator) {
        registered = name;
        handler = h;
      }
  }
  if (!handler || !*handler)
    return false;
  // A throwing handler is logged by call_guarded and still counts as fired, so the result says
  // whether a handler was there, not whether it succeeded.
  call_guarded([&] { (*handler)(registered, state); });
  return true;
}

// Returns the stored tray itself, not a copy, and shares ownership so that its callbacks stay
// alive while they run unlocked. Null means no tray was created.
std::shared_ptr<shell::tray_definition> headless_shell::first_tray() const {
  std::lock_guard lock(m_mutex);
  return m_trays.empty() ? nullptr : m_trays.front();
}

// Goes to the first tray created, whatever others exist. The id is passed on as given: it is not
// looked up in the menu, and the item's enabled flag is not checked.
bool headless_shell::fire_tray_menu_item(std::string_view item_id) {
  const auto tray = first_tray();
  if (!tray || !tray->on_menu_item)
    return false;
  call_guarded([&] { tray->on_menu_item(item_id); });
  return true;
}

bool headless_shell::fire_tray_icon_event(const shell::tray_icon_event& event) {
  const auto tray = first_tray();
  if (!tray || !tray->on_icon_event)
    return false;
  call_guarded([&] { tray->on_icon_event(event); });
  return true;
}

// Plays a page calling a command and returns the record that collects the answers. A refused or
// unhandled command is answered before this returns; a handler that accepts the request may answer
// later. The caller can keep the record and read it then, because the reply callback shares
// ownership of it.
std::shared_ptr<headless_shell::reply_record> headless_shell::fire_page_request(
    std::string label, std::string command, shell::request_payload payload,
    std::map<std::string, std::shared_ptr<shell::page_channel>, std::less<>> channels) {
  auto record = std::make_shared<reply_record>();
  std::shared_ptr<shell::request_handler> handler;
  bool allowed = true;
  {
    std::lock_guard lock(m_mutex);
    record_locked("request " + label + " " + command);
    handler = m_request_handler;
    // A label without an entry keeps the default of allowed. The lookup has to come before label
    // is moved into the request below.
    if (auto it = m_permissions.find(label); it != m_permissions.end())
      allowed = it->second.contains(command);
  }
  // The command is copied, not moved, because the error texts further down still need it.
  shell::page_request request{command, std::move(label), std::move(payload), std::move(channels),
                              shell::reply_handle(command, [record](shell::page_reply reply) {
                                std::lock_guard lock(record->m_mutex);
                                record->m_replies.push_back(std::move(reply));
                              })};
  // The handler is not called for a forbidden command, so the page gets the refusal as its answer.
  if (!allowed) {
    (void)request.reply.fail(shell::json_text(shell::command_not_allowed_text(command)));
    return record;
  }
  bool handled = false;
  // A handler that throws leaves the answer to its reply handle, which answers the page when the
  // request goes unless it was answered already.
  if (handler && *handler && !call_guarded([&] { handled = (*handler)(request); }))
    handled = true;
  // Reached when there is no handler or when it returned false without throwing. A throw sets
  // handled to true, which keeps this text from taking the place of the reply handle's own answer.
  if (!handled)
    (void)request.reply.fail(shell::json_text(shell::command_not_found_text(command)));
  return record;
}

// Looking at the result ------------------------------------------------------------------------

std::vector<std::string> headless_shell::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

// Empties only the log; windows, handlers and scripted refusals stay, so a test can drop the setup
// lines before the step it checks.
void headless_shell::clear_calls() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

// Reads the state without adding a log line, unlike has_window, so looking at a window does not
// disturb the calls being compared. The result is a copy and does not follow later changes.
std::optional<headless_shell::window_state> headless_shell::window(std::string_view label) const {
  std::lock_guard lock(m_mutex);
  const auto* w = find_locked(label);
  if (!w)
    return std::nullopt;
  return w->state;
}

std::optional<shell::tray_definition> headless_shell::tray(std::string_view id) const {
  std::lock_guard lock(m_mutex);
  for (const auto& tray : m_trays)
    if (tray->id == id)
      return *tray;
  return std::nullopt;
}

// Lists the accelerators in the order they were registered; refused registrations are absent here
// but appear in calls.
std::vector<std::string> headless_shell::shortcuts() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> names;
  for (const auto& [name, handler] : m_shortcuts)
    names.push_back(name);
  return names;
}

std::optional<int> headless_shell::exit_code() const {
  std::lock_guard lock(m_mutex);
  return m_exit_code;
}

}  // namespace quillora::testing
