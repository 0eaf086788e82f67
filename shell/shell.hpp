#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "backend/events/event_emitter.hpp"

// The desktop shell as the back end sees it: windows known by their labels ("overlay",
// "controls", "audio"), events to a window, page channels, page command requests, global
// shortcuts, the tray, exit and the main thread. The back end reaches the desktop only through
// this interface; the GTK shell implements it in platform/linux, the headless shell in testing/.
//
// Main thread: the thread that runs the shell's event loop. Every platform window, tray and
// hot-key call happens there. Operations marked "any thread" may be called from the worker
// threads of the run-time: the shell hands the request to its loop and returns without waiting
// for the page or the window system (a window call then reports only what the shell can tell at
// once: an unknown label, a loop that has ended). Operations marked "main thread" must be
// called there. Every handler the back end gives the shell is called on the main thread, must
// not block, and is caught at its root by the shell: an exception from it is written to the
// diagnostic stream and dropped.
//
// Errors are values: `shell_error` carries the display text of what the shell or the window
// system reported; callers lift it into their own errors with that text as the message.
//
// Lifetime: one shell per process, shared (std::shared_ptr) by everything that reaches it; it
// outlives every task of the run-time. The shell keeps every handler until it is destroyed, so a
// handler holds the shell weakly: a strong share would keep both alive for ever.
//
// Start-up: a platform shell is made by its module's make_platform_shell() from the application's
// fixed description (windows, pages, icon, permissions); the windows exist when `run` calls the
// setup hook. The back end's state is not handed to the shell: the request handler carries it.
namespace quillora::shell {

struct shell_error {
  std::string message;

  friend bool operator==(const shell_error&, const shell_error&) = default;
};

template <class T>
using shell_result = boost::system::result<T, shell_error>;

// A rectangle in physical (device) pixels, not scaled: a monitor, a work area or the bounds given
// to a window.
struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// A channel that a page created and passed as a command argument; the back end sends it messages
// (compact JSON text), which reach the page's handler one at a time in the order sent.
class page_channel {
 public:
  virtual ~page_channel() = default;
  // Any thread; never waits for the page. Fails once the page that made the channel is gone
  // (closed or reloaded: a reloaded page makes a new channel).
  [[nodiscard]] virtual shell_result<void> send(std::string message_json) = 0;
};

// The single answer to a page request: a JSON value on success, or a JSON error value (an error
// object or a text) on failure, as the compact JSON text the page receives. Text, not a parsed
// value, so that what the back end wrote (its key order, how it wrote a number) reaches the page
// unchanged.
struct page_reply {
  bool ok = true;
  std::string json;

  friend bool operator==(const page_reply&, const page_reply&) = default;
};

// The one-shot answer of a page request. Move-only; any thread. The first succeed() or fail()
// hands the reply to the shell, which carries it to the page; every later one is refused with
// "the request was already answered" and reaches no page. A handle destroyed without an answer
// answers the page with the failure text "Command {name} ended without a reply", so that no page
// waits forever on a request the back end dropped.
class reply_handle {
 public:
  using sink = std::function<void(page_reply)>;

  reply_handle() = default;
  // `deliver` is called at most once, on the thread that answers.
  reply_handle(std::string command, sink deliver);
  reply_handle(reply_handle&&) noexcept = default;
  reply_handle& operator=(reply_handle&& other) noexcept;
  reply_handle(const reply_handle&) = delete;
  reply_handle& operator=(const reply_handle&) = delete;
  ~reply_handle();

  // `json` is one JSON value as compact text.
  shell_result<void> succeed(std::string json);
  shell_result<void> fail(std::string json);
  // True once an answer was handed over (or the handle is empty).
  [[nodiscard]] bool answered() const noexcept;

 private:
  shell_result<void> answer(page_reply reply);
  void answer_if_pending() noexcept;

  struct state {
    std::string command;
    sink deliver;
    std::atomic<bool> answered{false};
  };
  std::unique_ptr<state> m_state;
};

// The argument payload as the page sent it: normally a JSON object keyed by argument name, kept as
// the text the page sent, or raw bytes. The command layer parses the text itself: a parsed value
// keeps only the last of a key given twice and forgets how a number was written, and both decide
// whether an argument is refused ("24.0" is no unsigned integer, a repeated key is ambiguous).
struct json_payload {
  std::string text;
};
// A payload of raw bytes, which the shell can deliver in place of JSON. No keyed argument can be
// read from it.
struct bytes_payload {
  std::vector<std::uint8_t> bytes;
};
using request_payload = std::variant<json_payload, bytes_payload>;

// One command call from a page, delivered on the main thread after the shell has checked it
// against the calling window's permissions.
struct page_request {
  std::string command;       // compared byte for byte by the dispatcher
  std::string window_label;  // the calling web view's window
  request_payload payload;
  // The page's channel references among the top-level arguments, resolved, under their argument
  // names; the payload keeps the references as the page sent them.
  std::map<std::string, std::shared_ptr<page_channel>, std::less<>> channels;
  reply_handle reply;
};

// Returns true when it took the request (answered it, or moved it into a task that will);
// false leaves the request untouched and the shell answers "Command {name} not found".
using request_handler = std::function<bool(page_request&)>;

enum class shortcut_state { pressed, released };
// Called with the accelerator as registered and the key's state.
using shortcut_handler = std::function<void(std::string_view accelerator, shortcut_state state)>;

struct tray_menu_item {
  std::string id;    // empty for a separator
  std::string text;  // the label shown; empty for a separator
  bool separator = false;
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set

  friend bool operator==(const tray_menu_item&, const tray_menu_item&) = default;
};

// An enabled plain item, and a separator.
[[nodiscard]] tray_menu_item menu_item(std::string id, std::string text);
[[nodiscard]] tray_menu_item menu_separator();

enum class mouse_button { left, right, middle };
enum class tray_click { single, double_click, enter, move, leave };
struct tray_icon_event {
  tray_click kind = tray_click::single;
  mouse_button button = mouse_button::left;

  friend bool operator==(const tray_icon_event&, const tray_icon_event&) = default;
};

struct tray_definition {
  std::string id;
  std::string tooltip;
  std::vector<tray_menu_item> menu;  // in display order
  // Use a copy of the application's default window icon, when it has one.
  bool default_window_icon = true;
  std::function<void(std::string_view item_id)> on_menu_item;
  std::function<void(const tray_icon_event&)> on_icon_event;
};

// What the exit-request handler decides.
enum class exit_decision { proceed, prevent };
// Called with the requested exit code for every exit request, whatever its cause (the back end's
// request_exit, the last window closed, the session ending).
using exit_request_handler = std::function<exit_decision(int code)>;

// Runs the event loop's start-up work once the windows exist; a failure ends the program.
using setup_hook = std::function<shell_result<void>()>;

class desktop_shell : public events::event_emitter {
 public:
  ~desktop_shell() override = default;

  // Event loop --------------------------------------------------------------------------------

  // Called once, on the thread that becomes the main thread, after the handlers below are set.
  // Runs `setup` when every window of the application exists, then the loop, until an exit
  // request proceeds; returns that exit code. A failed setup ends the loop with code 1 after
  // writing its text to the diagnostic stream.
  virtual int run(setup_hook setup) = 0;

  // Any thread. Queues `fn` to run on the main thread and returns at once; fails when the loop
  // has ended (the function is then dropped, never run).
  [[nodiscard]] virtual shell_result<void> run_on_main_thread(std::function<void()> fn) = 0;

  // Any thread. Asks the application to exit with `code`: the exit-request handler decides on
  // the main thread whether the loop ends.
  virtual void request_exit(int code) = 0;

  // Before run(). The default, without a handler, lets every exit proceed.
  virtual void set_exit_request_handler(exit_request_handler handler) = 0;

  // Before run(). The handler of all page command requests.
  virtual void set_request_handler(request_handler handler) = 0;

  // Windows, by label ------------------------------------------------------------------------
  // Every window call fails with the shell's text for an unknown label.

  // Any thread. The labels of every web-view window that exists, in the shell's order.
  [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;

  // Any thread.
  [[nodiscard]] virtual shell_result<void> show(std::string_view label) = 0;
  [[nodiscard]] virtual shell_result<void> hide(std::string_view label) = 0;
  [[nodiscard]] virtual shell_result<void> focus(std::string_view label) = 0;
  // Outer position and inner size, both in physical pixels.
  [[nodiscard]] virtual shell_result<void> set_position(std::string_view label, std::int32_t x,
                                                        std::int32_t y) = 0;
  [[nodiscard]] virtual shell_result<void> set_size(std::string_view label, std::uint32_t width,
                                                    std::uint32_t height) = 0;
  // Lets mouse input pass through the window to the ones below it (true) or not.
  [[nodiscard]] virtual shell_result<void> set_ignore_cursor_events(std::string_view label,
                                                                    bool ignore) = 0;
  // Reloads the window's web view; returns once the reload is requested.
  [[nodiscard]] virtual shell_result<void> reload(std::string_view label) = 0;

  // Any thread; answered from the state the main thread last published, so it never waits.
  // Physical pixels per logical pixel of the monitor the window is on.
  [[nodiscard]] virtual shell_result<double> scale_factor(std::string_view label) = 0;
  // The primary monitor's position and size; none when the system reports no primary monitor.
  [[nodiscard]] virtual shell_result<std::optional<WindowBounds>> primary_monitor() = 0;
  // The work area (the monitor less panels and task bars) of the monitor nearest the window;
  // none when the platform cannot tell it for that window.
  [[nodiscard]] virtual std::optional<WindowBounds> monitor_work_area(std::string_view label) = 0;

  // Events: emit_to (events::event_emitter), any thread. Every web view whose label equals the
  // label receives the event, and a label without a window receives nothing, which is no failure;
  // a send never waits for the page. It fails only when the shell refuses it (the loop has ended,
  // the payload cannot be handed to the web view), with the shell's text.

  // Global shortcuts -------------------------------------------------------------------------

  // Main thread. The handler is called on the main thread on each press and release. Fails for an
  // accelerator the shell cannot parse or the system refuses (held by another program), and for
  // one this shell holds already; unregistering one it does not hold fails.
  [[nodiscard]] virtual shell_result<void> register_shortcut(std::string_view accelerator,
                                                             shortcut_handler handler) = 0;
  [[nodiscard]] virtual shell_result<void> unregister_shortcut(std::string_view accelerator) = 0;

  // Tray -------------------------------------------------------------------------------------

  // Main thread. Builds the menu, then the icon; the handlers run on the main thread. One icon
  // per id; it lives until exit.
  [[nodiscard]] virtual shell_result<void> create_tray(tray_definition tray) = 0;
  // Main thread. Changes one item of the icon's menu.
  [[nodiscard]] virtual shell_result<void> set_tray_item_enabled(std::string_view tray_id,
                                                                 std::string_view item_id,
                                                                 bool enabled) = 0;
  [[nodiscard]] virtual shell_result<void> set_tray_item_checked(std::string_view tray_id,
                                                                 std::string_view item_id,
                                                                 bool checked) = 0;
};

// The texts the shell answers with when a request does not reach a command.
[[nodiscard]] std::string command_not_found_text(std::string_view command);
[[nodiscard]] std::string command_not_allowed_text(std::string_view command);

// `text` as one JSON string value, the form in which a failure text is a reply.
[[nodiscard]] std::string json_text(std::string_view text);

}  // namespace quillora::shell
