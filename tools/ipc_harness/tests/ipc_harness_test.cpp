// The harness over a scripted page: replies in order, the events each request caused, and lines
// that are no request.

#include "tools/ipc_harness/ipc_harness.hpp"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/credentials/memory_store.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/io_thread_pool.hpp"

namespace quillora::tools {
namespace {

class IpcHarnessTest : public ::testing::Test {
 protected:
  IpcHarnessTest() {
    app_shell::app_state_inputs inputs;
    inputs.env = [](std::string_view) -> std::optional<std::string> {
      return std::nullopt;
    };
    inputs.open_credential = [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
    inputs.executor = m_pool.executor();
    inputs.clock = std::make_shared<runtime::manual_clock>();
    inputs.microphone = []() -> std::unique_ptr<audio_engine::CaptureSource> {
      return nullptr;
    };
    inputs.system_audio = []() -> std::unique_ptr<system_audio::SystemAudioBackend> {
      return nullptr;
    };
    m_parts.state = app_shell::make_app_state(std::move(inputs));
    m_parts.shell = std::make_shared<quillora::testing::headless_shell>();
    m_parts.executor = m_pool.executor();
  }

  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  quillora::testing::io_thread_pool m_pool{2};
  ipc_harness_parts m_parts;
};

TEST_F(IpcHarnessTest, AnswersEachLineInOrderWithTheEventsItCaused) {
  std::istringstream in{R"({"id":1,"command":"get_overlay_state","payload":{"state":null}})"
                        "\n\n"
                        R"({"id":"two","command":"set_click_through","payload":{"enabled":false}})"
                        "\n"
                        R"({"command":"set_click_through"})"
                        "\n"
                        R"({"id":4,"window":"overlay","command":"no_such_command"})"
                        "\n"};
  std::ostringstream out;
  EXPECT_EQ(run_ipc_harness(m_parts, in, out), 0);
  EXPECT_EQ(out.str(),
            R"({"id":1,"ok":true,"reply":{"clickThrough":true,"statusUiVisible":true}})"
            "\n"
            R"({"id":"two","ok":true,"reply":{"clickThrough":false,"statusUiVisible":true}})"
            "\n"
            R"({"event":"overlay://state","window":"overlay","payload":{"clickThrough":false,)"
            R"("statusUiVisible":true}})"
            "\n"
            R"({"event":"overlay://state","window":"controls","payload":{"clickThrough":false,)"
            R"("statusUiVisible":true}})"
            "\n"
            R"({"id":null,"ok":false,"reply":"invalid args `enabled` for command )"
            R"(`set_click_through`: command set_click_through missing required key enabled"})"
            "\n"
            R"({"id":4,"ok":false,"reply":"Command no_such_command not found"})"
            "\n");
}

TEST_F(IpcHarnessTest, ALineThatIsNoRequestIsAnsweredAndTheRunGoesOn) {
  struct line_case {
    const char* line;
    const char* answer;
  };
  const line_case cases[] = {
      {"[1]", R"({"error":"a request is a JSON object"})"},
      {R"({"command":5})", R"({"error":"\"command\" must be a string"})"},
      {R"({"command":"tts_stop","window":1})", R"({"error":"\"window\" must be a string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in{std::string{c.line} + "\n" + R"({"id":9,"command":"tts_stop"})" + "\n"};
    std::ostringstream out;
    EXPECT_EQ(run_ipc_harness(m_parts, in, out), 1);
    EXPECT_EQ(out.str(),
              std::string{c.answer} + "\n" + R"({"id":9,"ok":true,"reply":null})" + "\n");
  }
  std::istringstream broken{"{\"id\":\n"};
  std::ostringstream out;
  EXPECT_EQ(run_ipc_harness(m_parts, broken, out), 1);
  EXPECT_TRUE(out.str().starts_with(R"({"error":"not JSON: )")) << out.str();
}

TEST_F(IpcHarnessTest, AnEmitLineSendsASubtitleUpdateToTheOverlay) {
  std::istringstream in{
      R"({"id":1,"emit":"subtitle://update","payload":{"id":"s-1","originalText":"<b>hi</b>",)"
      R"("translatedText":"안녕","sourceLang":"en","targetLang":"ko","timestamp":17,"isFinal":true,)"
      R"("tts":{"text":"안녕","lang":"ko","key":"s-1:ko:안녕"}}})"
      "\n"
      R"({"id":2,"emit":"subtitle://update","payload":{"id":"s-2","originalText":"a",)"
      R"("translatedText":"b","sourceLang":"en","targetLang":"ko","timestamp":18,"isFinal":false}})"
      "\n"};
  std::ostringstream out;
  EXPECT_EQ(run_ipc_harness(m_parts, in, out), 0);
  EXPECT_EQ(out.str(),
            R"({"id":1,"ok":true,"reply":null})"
            "\n"
            R"({"event":"subtitle://update","window":"overlay","payload":{"id":"s-1",)"
            R"("originalText":"<b>hi</b>","translatedText":"안녕","sourceLang":"en",)"
            R"("targetLang":"ko","timestamp":17,"isFinal":true,)"
            R"("tts":{"text":"안녕","lang":"ko","key":"s-1:ko:안녕"}}})"
            "\n"
            R"({"id":2,"ok":true,"reply":null})"
            "\n"
            R"({"event":"subtitle://update","window":"overlay","payload":{"id":"s-2",)"
            R"("originalText":"a","translatedText":"b","sourceLang":"en","targetLang":"ko",)"
            R"("timestamp":18,"isFinal":false,"tts":null}})"
            "\n");
}

TEST_F(IpcHarnessTest, AnEmitLineThatCannotBeSentIsAnsweredWithItsReason) {
  struct emit_case {
    const char* line;
    const char* answer;
  };
  const emit_case cases[] = {
      {R"({"id":1,"emit":5})", R"({"error":"\"emit\" must be a string"})"},
      {R"({"id":1,"emit":"session://state","payload":{}})",
       R"({"id":1,"error":"cannot emit \"session://state\""})"},
      {R"({"id":1,"emit":"subtitle://update","payload":[]})",
       R"({"id":1,"error":"a subtitle update is a JSON object"})"},
      {R"({"id":1,"emit":"subtitle://update","payload":{"id":"x","originalText":"",)"
       R"("translatedText":"","sourceLang":"en","targetLang":"ko","timestamp":1.5,"isFinal":true}})",
       R"({"id":1,"error":"\"timestamp\" must be an integer"})"},
      {R"({"id":1,"emit":"subtitle://update","payload":{"id":"x","originalText":"",)"
       R"("translatedText":"","sourceLang":"en","targetLang":"ko","timestamp":1,"isFinal":true,)"
       R"("tts":{"text":"a"}}})",
       R"({"id":1,"error":"\"tts\" must be null or an object of three strings"})"},
      {R"({"id":1,"emit":"subtitle://update","payload":{"originalText":""}})",
       R"({"id":1,"error":"\"id\" must be a string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in{std::string{c.line} + "\n" + R"({"id":9,"command":"tts_stop"})" + "\n"};
    std::ostringstream out;
    EXPECT_EQ(run_ipc_harness(m_parts, in, out), 1);
    EXPECT_EQ(out.str(),
              std::string{c.answer} + "\n" + R"({"id":9,"ok":true,"reply":null})" + "\n");
  }
}

}  // namespace
}  // namespace quillora::tools
