// The behaviour every desktop shell must share, as shell/shell.hpp states it. Instantiated once
// per shell: the headless shell (testing/tests/headless_shell_contract_test.cpp) and the GTK shell
// under Xvfb (shell/platform/linux/tests/shell_contract_gtk_test.cpp).
#include "testing/contracts/shell_contract.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>

namespace quillora::testing {

namespace {

using namespace std::chrono_literals;

// Generous: a real shell's pages answer within milliseconds, but CI machines are small.
constexpr auto k_limit = std::chrono::milliseconds(20s);

// Compares parsed values, so spacing and the order of object keys do not matter: {"a":1,"b":2}
// equals {"b":2, "a":1}. Text that does not parse equals nothing, not even the same text, so two
// broken answers cannot pass as a match.
bool same_json(std::string_view a, std::string_view b) {
  boost::system::error_code ea;
  boost::system::error_code eb;
  const auto va = boost::json::parse(a, ea);
  const auto vb = boost::json::parse(b, eb);
  return !ea && !eb && va == vb;
}

// What the contract's request handler saw of one request.
struct seen_request {
  std::string command;
  std::string label;
  // Stays empty when the request carries something other than a JSON payload.
  std::string payload;
  std::thread::id thread;
};

// The request handler of the request cases, by command:
//   "echo"    succeeds with the payload text as it came
//   "fail"    fails with the error value {"code":"contract_failed"}
//   "decline" is not taken
//   "twice"   succeeds with 1, then tries to fail (which the reply handle must refuse)
//   "silent"  takes the request and drops its reply unanswered
//   "later"   answers with the payload from a thread of its own
//   "throw"   throws
class contract_backend {
 public:
  // A std::thread that is still joinable when destroyed terminates the program, so the "later"
  // workers are joined before the members go.
  ~contract_backend() { join(); }

  // The result says whether the request was taken, which is separate from whether it was answered:
  // "silent" returns true without an answer. The request is recorded before its command is looked
  // at, so declined and throwing commands show up in seen() as well.
  bool handle(shell::page_request& request) {
    seen_request seen{request.command, request.window_label, {}, std::this_thread::get_id()};
    if (const auto* json = std::get_if<shell::json_payload>(&request.payload)) {
      seen.payload = json->text;
    }
    {
      std::lock_guard lock(m_mutex);
      m_seen.push_back(seen);
    }
    if (request.command == "echo") {
      (void)request.reply.succeed(seen.payload);
      return true;
    }
    if (request.command == "fail") {
      (void)request.reply.fail(R"({"code":"contract_failed"})");
      return true;
    }
    if (request.command == "twice") {
      (void)request.reply.succeed("1");
      // The refusal's text is kept for the case to compare once all its requests are done;
      // "accepted" marks a handle that let the second answer through. The lock is taken after both
      // reply calls, so m_mutex is not held while the shell handles them.
      const auto second = request.reply.fail(R"("second")");
      std::lock_guard lock(m_mutex);
      m_second_answer = second ? "accepted" : second.error().message;
      return true;
    }
    if (request.command == "silent") {
      // Moving the handle into a local destroys it, unanswered, when this branch returns. The
      // shell then has to answer the page by itself.
      const shell::reply_handle dropped = std::move(request.reply);
      return true;
    }
    if (request.command == "later") {
      std::lock_guard lock(m_mutex);
      // The worker owns the reply handle and a copy of the payload, so both outlive this call and
      // the request. Starting it under the lock cannot deadlock, because the worker does not take
      // m_mutex.
      m_workers.emplace_back([reply = std::move(request.reply), payload = seen.payload]() mutable {
        (void)reply.succeed(payload);
      });
      return true;
    }
    if (request.command == "throw") {
      throw std::runtime_error("the contract's handler threw");
    }
    // "decline" has no branch of its own: like any unknown command it falls through to here.
    return false;
  }

  std::vector<seen_request> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  // Leaves m_second_answer alone on purpose: "twice" is followed by three more requests, each
  // after a clear(), and its refusal is checked after the last of them.
  void clear() {
    std::lock_guard lock(m_mutex);
    m_seen.clear();
  }
  std::string second_answer() {
    std::lock_guard lock(m_mutex);
    return m_second_answer;
  }
  // Takes the threads out under the lock and joins them outside it, so m_mutex is not held during
  // a wait. A second call finds an empty list and does nothing, which lets a case join early and
  // the destructor join again.
  void join() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(m_mutex);
      workers.swap(m_workers);
    }
    for (auto& worker : workers) {
      worker.join();
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<seen_request> m_seen;    // guarded by m_mutex
  std::string m_second_answer;         // guarded by m_mutex
  std::vector<std::thread> m_workers;  // guarded by m_mutex
};

shell::tray_definition contract_tray(std::function<void(std::string_view)> on_item) {
  shell::tray_definition tray;
  tray.id = "contract";
  tray.tooltip = "Shell Contract";
  tray.menu = {shell::menu_item("first", "First Item"), shell::menu_item("check", "Check Item"),
               shell::menu_separator(), shell::menu_item("last", "Last Item")};
  // Index 1 is the "check" item. It starts checked, so unchecking it in the tray case is a real
  // change.
  tray.menu[1].checked = true;
  tray.on_menu_item = std::move(on_item);
  return tray;
}

}  // namespace

// The driver is made here but tested for null in SetUp, because a fatal gtest assertion returns
// from its function and cannot be used in a constructor.
ShellContract::ShellContract() : m_driver(GetParam().make()) {}

// A fatal failure here skips the test body, but gtest still runs TearDown, which is why TearDown
// checks m_shell before using it.
void ShellContract::SetUp() {
  ASSERT_NE(m_driver, nullptr);
  m_shell = m_driver->shell();
  ASSERT_NE(m_shell, nullptr);
}

void ShellContract::TearDown() {
  if (m_shell) {
    // Replaces the handler the case installed, which may hold a contract_backend, so that a page
    // request arriving during the teardown is declined and does not reach it.
    m_shell->set_request_handler([](shell::page_request&) { return false; });
  }
}

// Windows ----------------------------------------------------------------------------------------

TEST_P(ShellContract, WindowsAreKnownByTheirLabelsAndAnUnknownLabelIsAnErrorValue) {
  const auto labels = m_shell->window_labels();
  for (const auto label : k_contract_windows) {
    SCOPED_TRACE(label);
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end());
    EXPECT_TRUE(m_shell->has_window(label));
  }
  EXPECT_FALSE(m_shell->has_window(k_no_window));
  EXPECT_FALSE(m_shell->has_window(""));

  // The seven calls are wrapped to one signature, so one loop can hold them all to the same rule.
  // scale_factor and monitor_work_area return other types and are checked after it.
  const std::vector<std::pair<const char*, std::function<shell::shell_result<void>()>>> calls{
      {"show",
       [&] {
         return m_shell->show(k_no_window);
       }},
      {"hide",
       [&] {
         return m_shell->hide(k_no_window);
       }},
      {"focus",
       [&] {
         return m_shell->focus(k_no_window);
       }},
      {"set_position",
       [&] {
         return m_shell->set_position(k_no_window, 10, 20);
       }},
      {"set_size",
       [&] {
         return m_shell->set_size(k_no_window, 300, 200);
       }},
      {"set_ignore_cursor_events",
       [&] {
         return m_shell->set_ignore_cursor_events(k_no_window, true);
       }},
      {"reload",
       [&] {
         return m_shell->reload(k_no_window);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const auto result = call();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty()) << "an error value says what went wrong";
  }
  const auto scale = m_shell->scale_factor(k_no_window);
  ASSERT_FALSE(scale);
  EXPECT_FALSE(scale.error().message.empty());
  // An unknown label gives an empty optional here, not an error value. The next case accepts an
  // empty answer for a known window too, so this result alone does not tell a caller that the
  // label is wrong.
  EXPECT_EQ(m_shell->monitor_work_area(k_no_window), std::nullopt);
}

TEST_P(ShellContract, WindowCallsOnAKnownLabelAreAnsweredAndTakeEffect) {
  for (const auto label : k_contract_windows) {
    SCOPED_TRACE(label);
    // Remembered so that the window can be put back as it was at the end of the round.
    const auto was_visible = m_driver->visible(label);
    ASSERT_TRUE(was_visible.has_value());

    ASSERT_TRUE(m_shell->show(label));
    // The result of show() says that the call was accepted; the effect may need turns of the main
    // thread, which pump_until gives it. An empty optional equals neither true nor false, so the
    // wait ends only on a definite state.
    EXPECT_TRUE(m_driver->pump_until([&] { return m_driver->visible(label) == true; }, k_limit));
    ASSERT_TRUE(m_shell->hide(label));
    EXPECT_TRUE(m_driver->pump_until([&] { return m_driver->visible(label) == false; }, k_limit));
    EXPECT_TRUE(m_shell->set_position(label, 40, 60));
    EXPECT_TRUE(m_shell->set_size(label, 320, 180));
    EXPECT_TRUE(m_shell->set_ignore_cursor_events(label, true));
    EXPECT_TRUE(m_shell->set_ignore_cursor_events(label, false));

    const auto scale = m_shell->scale_factor(label);
    ASSERT_TRUE(scale);
    EXPECT_GT(*scale, 0.0);
    // A known window may have no work area to report, but one that is reported must not be empty.
    if (const auto area = m_shell->monitor_work_area(label)) {
      EXPECT_GT(area->width, 0u);
      EXPECT_GT(area->height, 0u);
    }

    // The window is hidden at this point, so only one that was visible at the start needs showing
    // again. focus() is tried here because the window has just been shown.
    if (*was_visible) {
      ASSERT_TRUE(m_shell->show(label));
      EXPECT_TRUE(m_shell->focus(label));
      EXPECT_TRUE(m_driver->pump_until([&] { return m_driver->visible(label) == true; }, k_limit));
    }
  }
  // A reload is answered once requested; the page comes back and serves requests again.
  ASSERT_TRUE(m_shell->reload("audio"));
  std::optional<shell::page_reply> reply;
  m_shell->set_request_handler(
      [](shell::page_request& request) { return request.reply.succeed(R"("back")").has_value(); });
  // A page that is still loading may leave a request without an answer, so every turn sends a new
  // one until a reply comes. Any reply will do, as it shows that the page can be reached again.
  EXPECT_TRUE(m_driver->pump_until(
      [&] {
        reply = m_driver->invoke("audio", "echo", "{}");
        return reply.has_value();
      },
      k_limit));
  const auto primary = m_shell->primary_monitor();
  ASSERT_TRUE(primary);
  // There are two layers: the call itself must succeed, yet its value may hold no monitor, as on a
  // machine without a primary one.
  if (*primary) {
    EXPECT_GT((*primary)->width, 0u);
    EXPECT_GT((*primary)->height, 0u);
  }
}

// Events -----------------------------------------------------------------------------------------

TEST_P(ShellContract, AnEventReachesTheAddressedWindowOnlyAndANameWithoutAWindowIsNoFailure) {
  // Both windows listen before the first event goes out, so an event cannot be missed for want of
  // a listener.
  ASSERT_TRUE(m_driver->listen("overlay", "contract://ping"));
  ASSERT_TRUE(m_driver->listen("controls", "contract://ping"));

  EXPECT_TRUE(m_shell->emit_to("controls", "contract://ping", R"({"to":"controls"})"));
  EXPECT_TRUE(m_shell->emit_to(k_no_window, "contract://ping", R"({"to":"nobody"})"));
  // The overlay's own event is sent last. If the two before it leaked to that window, they would
  // be ahead of it, and the size check below would find 3 events instead of 1.
  EXPECT_TRUE(m_shell->emit_to("overlay", "contract://ping", R"({"to":"overlay"})"));

  ASSERT_TRUE(m_driver->pump_until(
      [&] {
        return !m_driver->received("overlay", "contract://ping").empty() &&
               !m_driver->received("controls", "contract://ping").empty();
      },
      k_limit));
  const auto overlay = m_driver->received("overlay", "contract://ping");
  const auto controls = m_driver->received("controls", "contract://ping");
  ASSERT_EQ(overlay.size(), 1u);
  EXPECT_TRUE(same_json(overlay[0], R"({"to":"overlay"})")) << overlay[0];
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(same_json(controls[0], R"({"to":"controls"})")) << controls[0];
}

// Page requests ----------------------------------------------------------------------------------

TEST_P(ShellContract, ARequestReachesTheHandlerOnTheMainThreadAndThePageGetsOneAnswer) {
  auto backend = std::make_shared<contract_backend>();
  // The handler shares ownership of the backend, so the backend lives as long as the shell may
  // call it, even past the end of the case.
  m_shell->set_request_handler([backend](shell::page_request& r) { return backend->handle(r); });

  struct request_case {
    const char* label;
    const char* command;
    const char* args;
    bool ok;
    std::string answer;  // the JSON the page gets
    // False only for the "forbidden" row, which the shell has to turn down before the handler is
    // called. In the other rows `ok` and `answer` follow from what the handler did with the
    // request.
    bool reaches_handler;
  };
  // The first row mixes an array, a boolean and a non-ASCII letter, to show that the payload
  // survives the way to the handler and back.
  const std::vector<request_case> cases{
      {"controls", "echo", R"({"z":1,"a":[true,"é"]})", true, R"({"z":1,"a":[true,"é"]})", true},
      {"audio", "echo", "{}", true, "{}", true},
      {"overlay", "fail", "{}", false, R"({"code":"contract_failed"})", true},
      {"controls", "decline", "{}", false, shell::json_text("Command decline not found"), true},
      {"controls", "twice", "{}", true, "1", true},
      {"overlay", "silent", "{}", false, shell::json_text("Command silent ended without a reply"),
       true},
      {"controls", "later", R"({"n":7})", true, R"({"n":7})", true},
      {"controls", "forbidden", "{}", false,
       shell::json_text(shell::command_not_allowed_text("forbidden")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    // Empties the record, so that the one request expected below can only be this row's.
    backend->clear();
    const auto reply = m_driver->invoke(c.label, c.command, c.args);
    ASSERT_TRUE(reply.has_value()) << "the page got no answer";
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_TRUE(same_json(reply->json, c.answer)) << reply->json;
    const auto seen = backend->seen();
    if (!c.reaches_handler) {
      EXPECT_TRUE(seen.empty()) << "a command the window is not granted reaches no handler";
      // Nothing was recorded for this row, so reading seen[0] would run past the end.
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, c.command);
    EXPECT_EQ(seen[0].label, c.label);
    EXPECT_TRUE(same_json(seen[0].payload, c.args)) << seen[0].payload;
    EXPECT_EQ(seen[0].thread, m_main_thread) << "the handler runs on the main thread";
  }
  // Set by the "twice" row. The page got 1 in that row, so the refused second answer did not
  // replace the first.
  EXPECT_EQ(backend->second_answer(), "the request was already answered");
  // The page can have its answer before the "later" thread has finished, so the thread is joined
  // explicitly.
  backend->join();
}

TEST_P(ShellContract, AHandlerThatThrowsIsCaughtAndThePageStillGetsAnAnswer) {
  auto backend = std::make_shared<contract_backend>();
  m_shell->set_request_handler([backend](shell::page_request& r) { return backend->handle(r); });
  const auto thrown = m_driver->invoke("controls", "throw", "{}");
  ASSERT_TRUE(thrown.has_value()) << "a page whose request threw must not wait for ever";
  // The contract fixes that the page sees a failure, but leaves the text of that failure to the
  // shell.
  EXPECT_FALSE(thrown->ok);
  // The shell goes on.
  const auto after = m_driver->invoke("controls", "echo", R"({"after":true})");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->ok);
  EXPECT_TRUE(same_json(after->json, R"({"after":true})"));
}

// Any-thread operations ---------------------------------------------------------------------------

TEST_P(ShellContract, AnyThreadCallsFromAnotherThreadReturnWithoutWaitingForTheMainThread) {
  ASSERT_TRUE(m_driver->listen("controls", "contract://worker"));
  std::atomic<bool> ran{false};
  // Needs no lock: the queued work writes it before it sets `ran`, and this test reads it after it
  // has seen `ran` true.
  std::thread::id ran_on;
  // Brings the names of the failed calls back to the main thread. Its future also tells that the
  // worker got through all of its calls without blocking.
  std::promise<std::vector<std::string>> outcome;
  auto done = outcome.get_future();
  std::thread worker([&] {
    std::vector<std::string> failures;
    // Failures are collected and the worker carries on, so one failed call neither hides the later
    // ones nor keeps the promise from being set.
    const auto expect = [&](bool holds, const char* what) {
      if (!holds) {
        failures.emplace_back(what);
      }
    };
    expect(m_shell->window_labels().size() >= 3, "window_labels");
    expect(m_shell->has_window("audio"), "has_window");
    expect(!m_shell->has_window(k_no_window), "has_window of no window");
    expect(m_shell->set_position("audio", 30, 30).has_value(), "set_position");
    expect(m_shell->set_size("audio", 220, 120).has_value(), "set_size");
    expect(m_shell->set_ignore_cursor_events("audio", false).has_value(),
           "set_ignore_cursor_events");
    expect(!m_shell->show(k_no_window).has_value(), "show of no window fails at once");
    expect(m_shell->scale_factor("controls").has_value(), "scale_factor");
    expect(m_shell->primary_monitor().has_value(), "primary_monitor");
    (void)m_shell->monitor_work_area("controls");
    expect(m_shell->emit_to("controls", "contract://worker", "3").has_value(), "emit_to");
    expect(m_shell
               ->run_on_main_thread([&] {
                 ran_on = std::this_thread::get_id();
                 ran = true;
               })
               .has_value(),
           "run_on_main_thread");
    outcome.set_value(std::move(failures));
  });
  // The main thread is not turned while the worker calls: a call that waited for it would not
  // return in time.
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  // `returned` was decided before this pump, so letting the worker finish does not turn the
  // failure into a pass.
  if (!returned) {
    // Let the blocked calls through, so that the worker can be joined.
    m_driver->pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, k_limit);
  }
  worker.join();
  // Asserted after the join, because leaving the test earlier would destroy a joinable thread and
  // terminate the program.
  ASSERT_TRUE(returned) << "an any-thread call waited for the main thread";
  const auto failures = done.get();
  // gtest evaluates the streamed message only when the expectation fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // This holds because the main thread has not been turned since the work was queued: the pump
  // above runs only when the worker was stuck, and the assertion has then already ended the case.
  EXPECT_FALSE(ran) << "queued work runs on the main thread, not inside the call";

  ASSERT_TRUE(m_driver->pump_until([&] { return ran.load(); }, k_limit));
  EXPECT_EQ(ran_on, m_main_thread);
  ASSERT_TRUE(m_driver->pump_until(
      [&] { return !m_driver->received("controls", "contract://worker").empty(); }, k_limit));
  // Comparing the whole list also shows that the event came once. The payload is a bare number, so
  // its text can be compared directly.
  EXPECT_EQ(m_driver->received("controls", "contract://worker"), std::vector<std::string>{"3"});
}

// Shortcuts and tray -----------------------------------------------------------------------------

TEST_P(ShellContract, AShortcutReachesItsHandlerOnTheMainThreadUntilItIsUnregistered) {
  struct press {
    std::string accelerator;
    shell::shortcut_state state;
    std::thread::id thread;
  };
  // Has no lock, because the handlers are to run on the main thread, the one that pumps here. The
  // thread id stored with each entry is there to check that.
  std::vector<press> seen;
  const auto record = [&](std::string_view accelerator, shell::shortcut_state state) {
    seen.push_back({std::string(accelerator), state, std::this_thread::get_id()});
  };
  // Counts one state of one key, since a single press is reported twice, as pressed and as
  // released.
  const auto count = [&](std::string_view accelerator, shell::shortcut_state state) {
    return std::count_if(seen.begin(), seen.end(), [&](const press& p) {
      return p.accelerator == accelerator && p.state == state;
    });
  };
  const std::string k = "CommandOrControl+Shift+K";
  const std::string j = "CommandOrControl+Shift+J";
  ASSERT_TRUE(m_shell->register_shortcut(k, record));
  EXPECT_FALSE(m_shell->register_shortcut(k, record)) << "registered already";
  // A handler that throws is caught at its root: the shell and its shortcuts go on.
  ASSERT_TRUE(m_shell->register_shortcut(j, [&](std::string_view a, shell::shortcut_state s) {
    record(a, s);
    throw std::runtime_error("the shortcut handler threw");
  }));

  // J goes first because its handler throws: K can then arrive only if the shell got over the
  // throw.
  ASSERT_TRUE(m_driver->press(j));
  ASSERT_TRUE(m_driver->press(k));
  // The release of K is the last of four reports (J pressed, J released, K pressed, K released),
  // so once it is in, the counts below are complete.
  ASSERT_TRUE(m_driver->pump_until([&] { return count(k, shell::shortcut_state::released) == 1; },
                                   k_limit));
  EXPECT_EQ(count(j, shell::shortcut_state::pressed), 1);
  EXPECT_EQ(count(k, shell::shortcut_state::pressed), 1);
  for (const auto& p : seen) {
    EXPECT_EQ(p.thread, m_main_thread) << p.accelerator;
  }

  ASSERT_TRUE(m_shell->unregister_shortcut(k));
  EXPECT_FALSE(m_shell->unregister_shortcut(k)) << "no longer registered";
  // An unregistered key reaches nobody: pressed before J, it would have arrived before J did.
  (void)m_driver->press(k);
  ASSERT_TRUE(m_driver->press(j));
  // J was released once in the first round, so the second release marks the end of this one. K
  // must still stand at its single press from before.
  ASSERT_TRUE(m_driver->pump_until([&] { return count(j, shell::shortcut_state::released) == 2; },
                                   k_limit));
  EXPECT_EQ(count(k, shell::shortcut_state::pressed), 1);
  // The handler refers to locals of this case, so it is taken out before they go out of scope.
  ASSERT_TRUE(m_shell->unregister_shortcut(j));
}

TEST_P(ShellContract, TheTrayIsOneIconPerIdWhoseItemsReachTheirHandlerOnTheMainThread) {
  std::vector<std::pair<std::string, std::thread::id>> picked;
  // Records the pick before throwing, so "first" is counted although its handler fails.
  auto tray = contract_tray([&](std::string_view id) {
    picked.emplace_back(std::string(id), std::this_thread::get_id());
    if (id == "first") {
      throw std::runtime_error("the tray handler threw");
    }
  });
  ASSERT_TRUE(m_shell->create_tray(tray));
  EXPECT_FALSE(m_shell->create_tray(tray)) << "one icon per id";

  // Disabled and then enabled again, which leaves "last" open to be picked below.
  EXPECT_TRUE(m_shell->set_tray_item_enabled("contract", "last", false));
  EXPECT_TRUE(m_shell->set_tray_item_enabled("contract", "last", true));
  EXPECT_TRUE(m_shell->set_tray_item_checked("contract", "check", false));
  // An unknown item in a known tray and a known item in an unknown tray are both errors, for
  // enabling as well as for checking.
  EXPECT_FALSE(m_shell->set_tray_item_enabled("contract", "no-such-item", true));
  EXPECT_FALSE(m_shell->set_tray_item_checked("contract", "no-such-item", true));
  EXPECT_FALSE(m_shell->set_tray_item_enabled("no-such-tray", "last", true));
  EXPECT_FALSE(m_shell->set_tray_item_checked("no-such-tray", "check", true));

  ASSERT_TRUE(m_driver->pick_tray_item(tray, "first"));
  ASSERT_TRUE(m_driver->pick_tray_item(tray, "last"));
  // Waits for at least two, so that a surplus pick also ends the wait and is then reported by the
  // exact check below, not by a timeout.
  ASSERT_TRUE(m_driver->pump_until([&] { return picked.size() >= 2; }, k_limit));
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].first, "first");
  EXPECT_EQ(picked[1].first, "last") << "the shell goes on after a handler threw";
  for (const auto& [id, thread] : picked) {
    EXPECT_EQ(thread, m_main_thread) << id;
  }
}

// The loop ---------------------------------------------------------------------------------------

TEST_P(ShellRunContract, RunServesQueuedWorkOnItsThreadUntilAnExitRequestProceeds) {
  // run() ends the loop for good and the shell refuses queued work afterwards, so the case uses up
  // a shell of its own and leaves the fixture's shell alone.
  auto shell = m_driver->fresh_shell();
  ASSERT_NE(shell, nullptr);
  std::vector<int> asked;
  std::vector<std::thread::id> asked_on;
  shell->set_exit_request_handler([&](int code) {
    asked.push_back(code);
    asked_on.push_back(std::this_thread::get_id());
    // The code is pushed first, so the size is 1 only during the first call. The request with 3 is
    // held back and 7 is asked for from inside the handler; the second call lets 7 proceed, and
    // run() returns 7.
    if (asked.size() == 1) {
      // Held back, as the back end does while it stops a session, then asked again.
      shell->request_exit(7);
      return shell::exit_decision::prevent;
    }
    return shell::exit_decision::proceed;
  });
  std::vector<std::string> order;  // main thread only
  std::vector<std::thread::id> work_on;
  bool windows_existed = false;
  std::thread::id setup_on;
  // Declared outside the setup hook, because the thread outlives the hook and is joined after
  // run() has returned.
  std::thread worker;
  // run() blocks until an exit request proceeds. The hook only starts the worker and returns, so
  // the queued work is served by the loop and not by the hook.
  const int code = shell->run([&]() -> shell::shell_result<void> {
    setup_on = std::this_thread::get_id();
    windows_existed = true;
    for (const auto label : k_contract_windows) {
      windows_existed = windows_existed && shell->has_window(label);
    }
    // From another thread, as the run-time's workers do; the last piece of work asks to exit.
    worker = std::thread([&] {
      (void)shell->run_on_main_thread([&] {
        order.push_back("first");
        work_on.push_back(std::this_thread::get_id());
      });
      (void)shell->run_on_main_thread([] { throw std::runtime_error("queued work threw"); });
      (void)shell->run_on_main_thread([&] {
        order.push_back("after the throw");
        work_on.push_back(std::this_thread::get_id());
        // Asked from the last piece of work, so both earlier pieces, the throwing one included,
        // have had their turn before the loop can end.
        shell->request_exit(3);
      });
    });
    // An empty result means success, and the loop goes on; an error value here would end run()
    // with code 1.
    return {};
  });
  worker.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(windows_existed) << "setup runs when every window exists";
  EXPECT_EQ(setup_on, m_main_thread);
  // The exact list shows that the throw neither stopped the queue nor changed its order. It also
  // proves that `work_on` has two entries, so the loop below does check something.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "after the throw"}));
  for (const auto& thread : work_on) {
    EXPECT_EQ(thread, m_main_thread);
  }
  EXPECT_EQ(asked, (std::vector<int>{3, 7}));
  for (const auto& thread : asked_on) {
    EXPECT_EQ(thread, m_main_thread);
  }

  // The loop has ended: queued work is refused and never runs.
  bool late_ran = false;
  // The refusal comes back as a result, so a caller on another thread can tell that its work will
  // not run and need not wait for it.
  const auto late = shell->run_on_main_thread([&] { late_ran = true; });
  ASSERT_FALSE(late);
  EXPECT_FALSE(late.error().message.empty());
  EXPECT_FALSE(late_ran);
}

TEST_P(ShellRunContract, WithoutAnExitHandlerTheFirstExitRequestEndsRunWithItsCode) {
  auto shell = m_driver->fresh_shell();
  ASSERT_NE(shell, nullptr);
  std::thread worker;
  const int code = shell->run([&]() -> shell::shell_result<void> {
    // The worker may ask before the hook has returned and the loop has begun to turn. The request
    // must be kept even then, or run() would not end.
    worker = std::thread([&] { shell->request_exit(4); });
    return {};
  });
  worker.join();
  EXPECT_EQ(code, 4);
}

TEST_P(ShellRunContract, AFailedSetupEndsTheLoopWithCodeOne) {
  struct setup_case {
    const char* name;
    // Both ways to fail are held to the same outcome: an error value that is returned and an
    // exception that is thrown.
    shell::setup_hook setup;
  };
  const std::vector<setup_case> cases{
      {"fails",
       [] {
         return shell::shell_result<void>(shell::shell_error{"no windows today"});
       }},
      // A hook is caught at its root like every handler: a throw is a failed setup.
      {"throws",
       []() -> shell::shell_result<void> {
         throw std::runtime_error("broken setup");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row ends its shell's loop, so each one needs a new shell.
    auto shell = m_driver->fresh_shell();
    ASSERT_NE(shell, nullptr);
    // Starts at a value that differs from the expected 1, so the check below cannot pass unless
    // run() gave its code.
    int code = -1;
    // The assignment sits inside the macro, so an exception that escapes run() is reported as a
    // failure under this row's name.
    ASSERT_NO_THROW(code = shell->run(c.setup));
    EXPECT_EQ(code, 1);
    bool ran = false;
    // A loop that ended through a failed setup refuses work in the same way as one that ended
    // through an exit request.
    const auto queued = shell->run_on_main_thread([&] { ran = true; });
    EXPECT_FALSE(queued) << "the loop has ended";
    EXPECT_FALSE(ran);
  }
}

}  // namespace quillora::testing
