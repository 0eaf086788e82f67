/*
 * Sends diagnostic_log, get_platform_capabilities and translate_mock through the whole request
 * path and checks the exact reply text. A page request fired at the headless shell goes to the
 * handler the fixture installs, on to the dispatcher and its command body, and comes back as a
 * recorded reply. Diagnostic lines go to an injected writer that stores them in a vector, so the
 * tests can compare what was written. One test leaves the fixture out and calls diagnostic_log
 * directly to reach its default writer.
 */
#include "backend/commands/sync_commands.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "backend/commands/dispatcher.hpp"
#include "backend/commands/tests/window_command_bodies.hpp"
#include "backend/windowing/overlay_state_cell.hpp"
#include "testing/headless_shell.hpp"

namespace quillora::commands {
namespace {

using quillora::testing::headless_shell;
using line = std::pair<std::string, std::string>;

// The synchronous commands answer inside the handler: no task runs in these tests.
class SyncCommandsTest : public ::testing::Test {
 protected:
  // The handler is set in the constructor body, when m_dispatcher already exists; it captures
  // `this`, so the shell must not fire requests once the fixture is gone.
  SyncCommandsTest() {
    m_shell.set_request_handler(
        [this](shell::page_request& request) { return m_dispatcher.invoke_handler(request); });
  }

  // Reads the reply as soon as the request is fired, which works only because these commands
  // answer before fire_page_request returns. A missing reply becomes a failed one with the text
  // "no reply", so the caller's comparison fails instead of reading an empty optional.
  shell::page_reply call(std::string_view command, shell::request_payload payload) {
    auto record = m_shell.fire_page_request("controls", std::string(command), std::move(payload));
    EXPECT_EQ(record->replies().size(), 1u);
    return record->reply().value_or(shell::page_reply{false, "no reply"});
  }
  shell::page_reply call(std::string_view command, std::string payload) {
    return call(command, shell::json_payload{std::move(payload)});
  }

  boost::asio::io_context m_io;  // never run
  headless_shell m_shell;
  windowing::overlay_state_cell m_cell;
  std::vector<line> m_lines;
  // Declared last because its initialiser takes the executor, the shell and the cell, and the
  // writer appends to m_lines; being last, it is also destroyed first, before the things it refers
  // to.
  command_dispatcher m_dispatcher{
      m_io.get_executor(),
      testing_support::window_command_bodies(m_shell, m_cell, [this](std::string s, std::string m) {
        m_lines.emplace_back(std::move(s), std::move(m));
      })};
};

TEST_F(SyncCommandsTest, DiagnosticLogPassesTheTextsOnAsGiven) {
  // The rows cover key order, an unknown key, empty texts and spaces at both ends. JSON escapes
  // are decoded on the way, so `\n` in the payload arrives as a real line break, but nothing is
  // trimmed.
  const std::vector<std::pair<std::string, line>> cases{
      {R"({"scope":"frontend","message":"mounted"})", {"frontend", "mounted"}},
      {R"({"scope":"","message":"no scope"})", {"", "no scope"}},
      {R"({"message":"two\nlines \"quoted\" ","scope":" auth-render "})",
       {" auth-render ", "two\nlines \"quoted\" "}},
      {R"({"scope":"controls","message":"","extra":5})", {"controls", ""}},
  };
  for (const auto& [payload, expected] : cases) {
    SCOPED_TRACE(payload);
    // All rows share one fixture, so the lines of the row before must go first; the whole vector
    // is then compared, and a line written twice would fail too.
    m_lines.clear();
    EXPECT_EQ(call("diagnostic_log", payload), (shell::page_reply{true, "null"}));
    EXPECT_EQ(m_lines, (std::vector<line>{expected}));
  }
}

// The scope is read first: with both missing, the scope is named; nothing is written.
TEST_F(SyncCommandsTest, DiagnosticLogRefusesAnUnreadableTextFirstInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{}",
       "invalid args `scope` for command `diagnostic_log`: command diagnostic_log missing required "
       "key scope"},
      {R"({"scope":"frontend"})",
       "invalid args `message` for command `diagnostic_log`: command diagnostic_log missing "
       "required key message"},
      {R"({"scope":7,"message":"x"})",
       "invalid args `scope` for command `diagnostic_log`: invalid type: integer `7`, expected a "
       "string"},
  };
  for (const auto& [payload, reply] : cases) {
    SCOPED_TRACE(payload);
    // A refusal is plain text, while the reply carries JSON, so the expected text goes through
    // shell::json_text first.
    EXPECT_EQ(call("diagnostic_log", payload), (shell::page_reply{false, shell::json_text(reply)}));
  }
  // Nothing clears m_lines in this test, so one check after the loop covers all the rows.
  EXPECT_TRUE(m_lines.empty());
}

// Calls the command without a writer argument. An empty scope is not left out of the line: it
// leaves nothing between the colon and the closing bracket.
TEST(DiagnosticLogTest, TheDefaultWriterPrintsTheLineToStandardError) {
  invoke_request request{
      "diagnostic_log", json_payload{R"({"scope":"","message":"hello"})"}, "controls", {}};
  ::testing::internal::CaptureStderr();
  const auto reply = diagnostic_log(request);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quillora:] hello\n");
  EXPECT_EQ(reply, reply_null());
}

TEST_F(SyncCommandsTest, PlatformCapabilitiesNameTheBackEndThatRunsAndIgnoreThePayload) {
  // "platform" names the product's platform; the label names the system-audio back end of this
  // build (PulseAudio's monitor of the default output).
  const std::string expected =
      R"({"platform":"windows","systemAudioSupported":true,"systemAudioLabel":)"
      R"("PulseAudio Monitor","applicationFilterSupported":false})";
  // The payloads include one that asks for another platform, one that is not JSON and one of raw
  // bytes. The same reply to all of them shows that the body never parses its payload.
  for (const auto& payload : std::vector<shell::request_payload>{
           shell::json_payload{"{}"}, shell::json_payload{R"({"platform":"linux"})"},
           shell::json_payload{"not json"}, shell::bytes_payload{{1, 2, 3}}}) {
    EXPECT_EQ(call("get_platform_capabilities", payload), (shell::page_reply{true, expected}));
  }
}

// The command reads the wall clock itself, so the reply is checked in two parts: the text up to
// the timestamp exactly, and the timestamp against clock readings taken before and after the call.
TEST_F(SyncCommandsTest, TranslateMockRepliesWithTheResultsForm) {
  struct translate_case {
    std::string request;
    std::string prefix;  // the reply up to the timestamp's value
  };
  // The request may be an object or an array in the order text, source, target, provider. In the
  // first row " KO " becomes "ko" and picks the Korean phrase, while provider "x" is answered as
  // "mock"; in the second "JA" becomes "ja" and the text is tagged.
  const translate_case cases[] = {
      {R"({"text":"Any questions so far?","sourceLang":"fr","targetLang":" KO ","provider":"x"})",
       R"({"originalText":"Any questions so far?","translatedText":"지금까지 질문이 있으신가요?",)"
       R"("sourceLang":"fr","targetLang":"ko","provider":"mock","confidence":1.0,"timestamp":)"},
      {R"(["Any questions so far","en","JA",null])",
       R"({"originalText":"Any questions so far","translatedText":"[ja] Any questions so far",)"
       R"("sourceLang":"en","targetLang":"ja","provider":"mock","confidence":1.0,"timestamp":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto before = std::chrono::system_clock::now();
    const auto reply = call("translate_mock", R"({"request":)" + c.request + "}");
    const auto after = std::chrono::system_clock::now();
    // These two stop the test before the parse below, which would throw on a reply of another
    // form.
    ASSERT_TRUE(reply.ok) << reply.json;
    ASSERT_TRUE(reply.json.starts_with(c.prefix)) << reply.json;
    const auto stamp = boost::json::parse(reply.json).as_object().at("timestamp").as_int64();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Both bounds are cut to whole milliseconds like the stamp. With a finer lower bound, a call
    // at 1000.7 ms stamped 1000 would seem to come before its own start.
    EXPECT_GE(stamp, duration_cast<milliseconds>(before.time_since_epoch()).count());
    EXPECT_LE(stamp, duration_cast<milliseconds>(after.time_since_epoch()).count());
  }
}

// A missing argument is reported with the command's name again after the colon; a field missing
// inside the request is reported by the field's name alone.
TEST_F(SyncCommandsTest, TranslateMockRefusesAnUnreadableRequest) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{}",
       "invalid args `request` for command `translate_mock`: command translate_mock missing "
       "required key request"},
      {R"({"request":{"sourceLang":"en","targetLang":"ko"}})",
       "invalid args `request` for command `translate_mock`: missing field `text`"},
  };
  for (const auto& [payload, reply] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(call("translate_mock", payload), (shell::page_reply{false, shell::json_text(reply)}));
  }
}

}  // namespace
}  // namespace quillora::commands
