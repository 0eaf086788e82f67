/*
 * Checks that two overlapping set_click_through calls leave the window, the stored flag and the
 * last state event in agreement. A wrapper shell forwards everything to the headless shell and
 * runs a one-shot hook after a pass-through change. The hook fires the second call from inside the
 * first, and a dispatcher and io_context per call let one thread drive both. Both dispatchers
 * share one shell and one overlay state cell, which is where the calls can collide.
 */
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "backend/commands/dispatcher.hpp"
#include "backend/commands/tests/window_command_bodies.hpp"
#include "backend/windowing/overlay_state_cell.hpp"
#include "testing/headless_shell.hpp"

namespace quillora::commands {
namespace {

using quillora::testing::headless_shell;

// The headless shell with a hook that runs right after each pass-through change: it lets a test
// run another call in the moment between one call's window change and whatever follows it.
class pass_through_hook_shell final : public shell::desktop_shell {
 public:
  // Holds a reference, so the inner shell must outlive this one; the test declares it first for
  // that reason.
  explicit pass_through_hook_shell(headless_shell& inner) : m_inner(inner) {}

  // Runs once, after the next pass-through change on any window, and must be set again for another
  // run. Empty means no hook.
  std::function<void()> after_pass_through;

  shell::shell_result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    // The inner window is changed before the hook runs, so the hook sees the new window state
    // while the caller has not yet received its result.
    auto result = m_inner.set_ignore_cursor_events(label, ignore);
    // The member is emptied before the hook is called. The hook starts another set_click_through,
    // which comes back through this method; with the member still set it would call itself again
    // without end.
    if (auto hook = std::exchange(after_pass_through, nullptr))
      hook();
    return result;
  }

  int run(shell::setup_hook setup) override { return m_inner.run(std::move(setup)); }
  shell::shell_result<void> run_on_main_thread(std::function<void()> fn) override {
    return m_inner.run_on_main_thread(std::move(fn));
  }
  void request_exit(int code) override { m_inner.request_exit(code); }
  void set_exit_request_handler(shell::exit_request_handler handler) override {
    m_inner.set_exit_request_handler(std::move(handler));
  }
  void set_request_handler(shell::request_handler handler) override {
    m_inner.set_request_handler(std::move(handler));
  }
  std::vector<std::string> window_labels() const override { return m_inner.window_labels(); }
  bool has_window(std::string_view label) const override { return m_inner.has_window(label); }
  shell::shell_result<void> show(std::string_view label) override { return m_inner.show(label); }
  shell::shell_result<void> hide(std::string_view label) override { return m_inner.hide(label); }
  shell::shell_result<void> focus(std::string_view label) override { return m_inner.focus(label); }
  shell::shell_result<void> set_position(std::string_view label, std::int32_t x,
                                         std::int32_t y) override {
    return m_inner.set_position(label, x, y);
  }
  shell::shell_result<void> set_size(std::string_view label, std::uint32_t width,
                                     std::uint32_t height) override {
    return m_inner.set_size(label, width, height);
  }
  shell::shell_result<void> reload(std::string_view label) override {
    return m_inner.reload(label);
  }
  shell::shell_result<double> scale_factor(std::string_view label) override {
    return m_inner.scale_factor(label);
  }
  shell::shell_result<std::optional<shell::WindowBounds>> primary_monitor() override {
    return m_inner.primary_monitor();
  }
  std::optional<shell::WindowBounds> monitor_work_area(std::string_view label) override {
    return m_inner.monitor_work_area(label);
  }
  boost::system::result<void, events::emit_error> emit_to(std::string_view label,
                                                          std::string_view event,
                                                          std::string payload_json) override {
    return m_inner.emit_to(label, event, std::move(payload_json));
  }
  shell::shell_result<void> register_shortcut(std::string_view accelerator,
                                              shell::shortcut_handler handler) override {
    return m_inner.register_shortcut(accelerator, std::move(handler));
  }
  shell::shell_result<void> unregister_shortcut(std::string_view accelerator) override {
    return m_inner.unregister_shortcut(accelerator);
  }
  shell::shell_result<void> create_tray(shell::tray_definition tray) override {
    return m_inner.create_tray(std::move(tray));
  }
  shell::shell_result<void> set_tray_item_enabled(std::string_view tray_id,
                                                  std::string_view item_id, bool enabled) override {
    return m_inner.set_tray_item_enabled(tray_id, item_id, enabled);
  }
  shell::shell_result<void> set_tray_item_checked(std::string_view tray_id,
                                                  std::string_view item_id, bool checked) override {
    return m_inner.set_tray_item_checked(tray_id, item_id, checked);
  }

 private:
  headless_shell& m_inner;
};

// Two overlapping set_click_through calls: the second runs to its end in the moment after the
// first changed the window. Each call runs on an io_context of its own, so the second can run
// while the first is suspended there. Whatever order they take, the window and the stored flag
// end up saying the same thing, and so does the last "overlay://state".
TEST(ClickThroughOrderTest, AnOverlappingCallCannotSplitTheWindowFromTheFlag) {
  headless_shell pages;
  pass_through_hook_shell shell(pages);
  windowing::overlay_state_cell cell;
  boost::asio::io_context first_io;
  boost::asio::io_context second_io;
  // The bodies get the hooked shell, not the headless one beneath it, so their window changes
  // trigger the hook. Requests are fired on the headless shell directly.
  command_dispatcher first(first_io.get_executor(),
                           testing_support::window_command_bodies(shell, cell, {}));
  command_dispatcher second(second_io.get_executor(),
                            testing_support::window_command_bodies(shell, cell, {}));
  // Calls from the overlay go to the first dispatcher, those from the controls to the second.
  pages.set_request_handler([&](shell::page_request& request) {
    // The window label picks the io_context: a request from "overlay" runs on first_io, one from
    // any other window on second_io.
    return request.window_label == "overlay" ? first.invoke_handler(request)
                                             : second.invoke_handler(request);
  });

  // Stays null until the hook has run, so the later check on it also proves that the calls really
  // overlapped.
  std::shared_ptr<headless_shell::reply_record> later;
  shell.after_pass_through = [&] {
    later = pages.fire_page_request("controls", "set_click_through",
                                    shell::json_payload{R"({"enabled":true})"});
    // This runs inside first_io.run(), on the same thread. poll() does the work that is ready and
    // returns without waiting, so a second call that has to wait for the first cannot block it
    // here; run() would.
    second_io.poll();
  };
  // The two calls ask for opposite values, false here and true in the hook, so a mix of the two
  // shows up as a disagreement.
  auto earlier = pages.fire_page_request("overlay", "set_click_through",
                                         shell::json_payload{R"({"enabled":false})"});
  first_io.run();
  // Finishes what the second call still had to do when poll() returned, such as work that could go
  // on only after the first call ended.
  second_io.run();
  ASSERT_TRUE(later);
  ASSERT_TRUE(earlier->reply() && earlier->reply()->ok);
  ASSERT_TRUE(later->reply() && later->reply()->ok);

  auto state = pages.fire_page_request("overlay", "get_overlay_state", shell::json_payload{"{}"});
  // An io_context that ran out of work stays stopped, and run() would return at once without
  // handling the state request; restart() clears that.
  first_io.restart();
  first_io.run();
  const bool window_ignores = pages.window("overlay")->ignores_cursor;
  // The expected text is built from what the window really does, because either call may win. If
  // the window ignores the cursor, the stored state and the last event must both say clickThrough
  // true, otherwise both false.
  const std::string expected = window_ignores ? R"({"clickThrough":true,"statusUiVisible":true})"
                                              : R"({"clickThrough":false,"statusUiVisible":true})";
  EXPECT_EQ(state->reply(), (shell::page_reply{true, expected}));
  EXPECT_EQ(pages.calls().back(), "request overlay get_overlay_state");
  const auto calls = pages.calls();
  // The state request is the last recorded call, as just checked, so the entry before it must be
  // the final event. With 8 calls recorded that is index 6. An event carrying the losing value,
  // sent late, would be found here instead.
  EXPECT_EQ(calls[calls.size() - 2], "emit controls overlay://state " + expected);
}

}  // namespace
}  // namespace quillora::commands
