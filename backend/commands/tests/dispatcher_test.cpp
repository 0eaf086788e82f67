/*
 * Checks the command table and the dispatcher that answers page requests from it. Recording
 * bodies, one per command, go into a dispatcher on a hand-driven io_context, and a headless shell
 * fires requests and keeps every reply. Synchronous commands answer inside the handler;
 * asynchronous ones need the io_context to be run. Unknown names, throwing bodies and incomplete
 * body sets are covered as well.
 */
#include "backend/commands/dispatcher.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "backend/commands/command_table.hpp"
#include "shell/shell.hpp"
#include "testing/headless_shell.hpp"

namespace quillora::commands {
namespace {

using quillora::testing::headless_shell;

constexpr std::size_t k_sync_count = 5;

// ---- the table ----

// Every name is found as itself and is of the kind the pages rely on: five answer at once.
TEST(CommandTableTest, EveryNameFindsItsCommand) {
  const std::vector<std::string_view> synchronous{"apply_subtitle_preferences", "diagnostic_log",
                                                  "get_platform_capabilities", "set_controls_mode",
                                                  "translate_mock"};
  // Counting the matches catches a name in the list above that has left the table: the loop visits
  // table entries alone and would never miss it.
  std::size_t sync_seen = 0;
  for (const auto& command : k_commands) {
    SCOPED_TRACE(std::string(command.name));
    EXPECT_EQ(find_command(command.name), command.id);
    const bool sync =
        std::find(synchronous.begin(), synchronous.end(), command.name) != synchronous.end();
    EXPECT_EQ(command.kind, sync ? command_kind::sync : command_kind::async);
    sync_seen += sync ? 1 : 0;
  }
  EXPECT_EQ(sync_seen, k_sync_count);
}

TEST(CommandTableTest, NearMissesAndOtherLengthsAreNoCommand) {
  // Wrong case, padding, a wrong separator, and names one character short or long. The last entry
  // is built with an explicit length of 9 to keep its trailing NUL, which a plain C string would
  // drop.
  const std::vector<std::string> misses{"Tts_stop",           "tts_stop ",
                                        " tts_stop",          "tts-stop",
                                        "TTS_STOP",           "tts_sto",
                                        "tts_stopp",          "",
                                        "get_session_stat",   "start_sessio",
                                        "stop_session\n",     "translate_mock_",
                                        std::string(32, 'a'), std::string("tts_stop\0", 9)};
  for (const auto& name : misses) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(find_command(name));
  }
  // Lengths that no command has.
  for (const std::size_t length : {7u, 9u, 10u, 11u, 19u, 20u, 27u, 28u, 30u, 32u, 200u}) {
    SCOPED_TRACE(length);
    for (const auto& command : k_commands)
      EXPECT_NE(command.name.size(), length);
    EXPECT_FALSE(find_command(std::string(length, 'x')));
  }
}

// ---- dispatching ----

// Bodies that reply with their command's name (as a JSON string) and count their runs.
struct recorded_bodies {
  std::atomic<int> runs{0};

  // The bodies capture this, so the recorder must outlive every dispatcher built from them. The
  // name is captured by value because the loop's string is gone after each round.
  command_bodies make() {
    command_bodies bodies;
    for (const auto& command : k_commands) {
      const std::string name(command.name);
      auto& body = bodies[static_cast<std::size_t>(command.id)];
      if (command.kind == command_kind::sync) {
        body.sync = [this, name](const invoke_request& request) {
          ++runs;
          EXPECT_EQ(request.command, name);
          // Synchronous bodies reply with an error and asynchronous ones with success, so the
          // reply's flag alone tells which kind of body ran.
          return reply_error_text(name);
        };
      } else {
        // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame,
        // so the stored body has to stay alive until the coroutine has finished.
        body.async =
            [this, name](const invoke_request& request) -> boost::asio::awaitable<command_reply> {
          ++runs;
          EXPECT_EQ(request.command, name);
          co_return reply_ok(boost::json::value(name));
        };
      }
    }
    return bodies;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    m_shell.set_request_handler(
        [this](shell::page_request& request) { return m_dispatcher.invoke_handler(request); });
  }

  std::shared_ptr<headless_shell::reply_record> call(std::string_view command,
                                                     std::string payload = "{}") {
    return m_shell.fire_page_request("controls", std::string(command),
                                     shell::json_payload{std::move(payload)});
  }

  // An earlier run() that ran out of work leaves the context stopped; without restart() the next
  // one would return at once and the task would stay queued.
  void run_tasks() {
    m_io.restart();
    m_io.run();
  }

  boost::asio::io_context m_io;
  recorded_bodies m_recorded;
  // Declared after the io_context and the recorder because its initializer uses both.
  command_dispatcher m_dispatcher{m_io.get_executor(), m_recorded.make()};
  headless_shell m_shell;
};

// A synchronous command has replied when the handler returns; an asynchronous one has not, and
// replies once its task has run. Each exactly once.
TEST_F(DispatcherTest, EachCommandIsAnsweredOnceOfItsKind) {
  for (const auto& command : k_commands) {
    SCOPED_TRACE(std::string(command.name));
    const int runs_before = m_recorded.runs.load();
    auto record = call(command.name);
    const std::string quoted = shell::json_text(command.name);
    if (command.kind == command_kind::sync) {
      ASSERT_EQ(record->replies().size(), 1u);
      EXPECT_EQ(*record->reply(), (shell::page_reply{false, quoted}));
    } else {
      // The handler has returned, but the io_context has not been run, so no reply can be there
      // yet. One that is would mean the body ran inside the handler.
      EXPECT_TRUE(record->replies().empty());
      run_tasks();
      ASSERT_EQ(record->replies().size(), 1u);
      EXPECT_EQ(*record->reply(), (shell::page_reply{true, quoted}));
    }
    EXPECT_EQ(m_recorded.runs.load(), runs_before + 1);
  }
}

TEST_F(DispatcherTest, ANameThatIsNoCommandIsLeftToTheShell) {
  for (const char* name : {"Tts_stop", "tts_stop ", "tts-stop", "no_such_command"}) {
    SCOPED_TRACE(name);
    auto record = call(name);
    // Nothing should be queued for an unknown name; running the context would bring out a second,
    // late reply. The single one expected is the shell's own not-found text.
    run_tasks();
    EXPECT_EQ(record->replies(),
              (std::vector<shell::page_reply>{
                  {false, shell::json_text(shell::command_not_found_text(name))}}));
  }
  EXPECT_EQ(m_recorded.runs.load(), 0);
}

// A body that throws ends its own call only, which is still answered, once.
TEST(DispatcherFailureTest, ABodyThatThrowsStillAnswersOnce) {
  boost::asio::io_context io;
  recorded_bodies recorded;
  auto bodies = recorded.make();
  // Replaces one body of each kind after make(), so both the direct call and the spawned task are
  // tested with an exception.
  bodies[static_cast<std::size_t>(command_id::translate_mock)].sync =
      [](const invoke_request&) -> command_reply {
    throw std::runtime_error("broken");
  };
  bodies[static_cast<std::size_t>(command_id::tts_stop)].async =
      [](const invoke_request&) -> boost::asio::awaitable<command_reply> {
    throw std::runtime_error("broken");
    // Never reached, but co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the plain call itself instead of appearing when the awaitable is run.
    co_return reply_null();
  };
  command_dispatcher dispatcher(io.get_executor(), std::move(bodies));
  headless_shell shell;
  shell.set_request_handler(
      [&](shell::page_request& request) { return dispatcher.invoke_handler(request); });
  for (const char* name : {"translate_mock", "tts_stop"}) {
    SCOPED_TRACE(name);
    auto record = shell.fire_page_request("controls", name, shell::json_payload{"{}"});
    io.restart();
    io.run();
    // For tts_stop this gives "Command tts_stop ended without a reply", sent as an error; the
    // exception's own text "broken" does not reach the page.
    std::string text = "Command ";
    text += name;
    text += " ended without a reply";
    EXPECT_EQ(record->replies(), (std::vector<shell::page_reply>{{false, shell::json_text(text)}}));
  }
}

TEST(DispatcherFailureTest, EveryCommandNeedsABodyOfItsKind) {
  boost::asio::io_context io;
  recorded_bodies recorded;
  {
    auto bodies = recorded.make();
    // An empty body leaves the command with nothing to run, and construction must refuse it rather
    // than the first call.
    bodies[static_cast<std::size_t>(command_id::get_usage_state)] = command_body{};
    EXPECT_THROW(command_dispatcher(io.get_executor(), std::move(bodies)), std::invalid_argument);
  }
  {
    auto bodies = recorded.make();
    // diagnostic_log is synchronous and keeps the body make() gave it, so this entry has both
    // kinds set. Having the right one is not enough; the extra one must be refused too.
    auto& body = bodies[static_cast<std::size_t>(command_id::diagnostic_log)];
    body.async = [](const invoke_request&) -> boost::asio::awaitable<command_reply> {
      co_return reply_null();
    };
    EXPECT_THROW(command_dispatcher(io.get_executor(), std::move(bodies)), std::invalid_argument);
  }
  // The same bodies unchanged are accepted, so the two throws above come from the altered entries.
  EXPECT_NO_THROW(command_dispatcher(io.get_executor(), recorded.make()));
}

}  // namespace
}  // namespace quillora::commands
