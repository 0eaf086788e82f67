/*
 * Tests the real `shell_overlay_flags` and `overlay_state_cell` over a headless shell that records
 * its calls as text. Coroutines are spawned on the fixture's `io_context` and run on the test's
 * own thread until no work is left, so the calls and flags can be compared straight afterwards.
 */
#include "backend/windowing/overlay_state_cell.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/windowing/window_tasks.hpp"
#include "testing/headless_shell.hpp"

namespace quillora::windowing {
namespace {

using testing::headless_shell;

class OverlayFlagsTest : public ::testing::Test {
 protected:
  // Runs one coroutine to its end and returns its result. The lambda refers to the locals `out`
  // and `op`, which stay alive because `run()` returns only when the work is done. If the
  // coroutine ends without a result, `value()` throws and the test fails. `T` cannot be void, as
  // there is no `std::optional<void>`.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    boost::asio::co_spawn(
        m_io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(op); },
        boost::asio::detached);
    // An `io_context` that has run out of work stays stopped; without the restart a second `run()`
    // would return at once.
    m_io.restart();
    m_io.run();
    return out.value();
  }

  void run_tasks() {
    m_io.restart();
    m_io.run();
  }

  boost::asio::io_context m_io;
  std::shared_ptr<headless_shell> m_shell = std::make_shared<headless_shell>();
  std::shared_ptr<overlay_state_cell> m_cell = std::make_shared<overlay_state_cell>();
  // Built from the two members above, so it must stay declared after them.
  std::shared_ptr<shell_overlay_flags> m_flags =
      std::make_shared<shell_overlay_flags>(m_shell, m_cell);
};

// The tray's click-through toggle goes through the same operation as the command: the window
// first, then the flag, then both pages.
TEST_F(OverlayFlagsTest, TheTrayToggleAppliesTheOppositeOfTheStoredFlag) {
  const window_actions actions{m_shell, m_flags, m_io.get_executor()};
  // The stored flag starts true, so the first toggle gives false and the second gives true again.
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected);
    m_shell->clear_calls();
    spawn_window_task(actions, toggle_click_through_task);
    run_tasks();
    const std::string json = expected ? R"({"clickThrough":true,"statusUiVisible":true})"
                                      : R"({"clickThrough":false,"statusUiVisible":true})";
    EXPECT_EQ(
        m_shell->calls(),
        (std::vector<std::string>{
            "has_window overlay",
            std::string("set_ignore_cursor_events overlay ") + (expected ? "true" : "false"),
            "emit overlay overlay://state " + json, "emit controls overlay://state " + json}));
    EXPECT_EQ(run(m_flags->click_through()), expected);
  }
}

TEST_F(OverlayFlagsTest, FlipAndShowChangeOnlyTheVisibility) {
  // Click-through comes first in these pairs and stays true. Visibility goes false, true, then
  // false with the third flip, so that `show_status_ui` below has something to change.
  EXPECT_EQ(run(m_flags->flip_status_ui_visible()), (page_protocol::OverlayState{true, false}));
  EXPECT_EQ(run(m_flags->flip_status_ui_visible()), (page_protocol::OverlayState{true, true}));
  (void)run(m_flags->flip_status_ui_visible());
  run_tasks();
  std::optional<page_protocol::OverlayState> after;
  // `show_status_ui` yields void, which `run` cannot return, so the pair is spawned by hand and
  // the copy is taken after it in the same coroutine.
  boost::asio::co_spawn(
      m_io,
      [&]() -> boost::asio::awaitable<void> {
        co_await m_flags->show_status_ui();
        after = co_await m_cell->snapshot();
      },
      boost::asio::detached);
  run_tasks();
  EXPECT_EQ(after, (page_protocol::OverlayState{true, true}));
  EXPECT_TRUE(m_shell->calls().empty());
}

// The handlers that keep the flags do not keep the shell: once it is gone, click-through does
// nothing.
TEST_F(OverlayFlagsTest, TheShellIsHeldWeakly) {
  std::weak_ptr<headless_shell> watched = m_shell;
  m_shell.reset();
  // The fixture held the only strong pointer; `m_flags` is still alive here and does not prevent
  // the release.
  EXPECT_TRUE(watched.expired());
  boost::asio::co_spawn(m_io, m_flags->apply_click_through(false), boost::asio::detached);
  run_tasks();
  // The flag is still true although false was asked for: the call returned before it reached the
  // cell.
  EXPECT_TRUE(run(m_flags->click_through()));
}

}  // namespace
}  // namespace quillora::windowing
