// The harness over a scripted page: replies in order, the events each request caused, lines
// that are no request, whole sessions behind the session stand-ins, and a metered session of the
// program's own sign-in and usage behind the hosted servers, its bridges' events streamed.

#include "tools/ipc_harness/ipc_harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "backend/app_shell/app_run.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "tools/ipc_harness/hosted_session.hpp"
#include "tools/ipc_harness/session_fakes.hpp"

namespace quillora::tools {
namespace {

app_shell::app_handle app_handle_of(const ipc_harness_parts& parts) {
  return app_shell::app_handle{parts.shell, parts.state};
}

// GoogleTest builds a new fixture for each test, so overlay changes made in one do not reach the
// next; the cases looped over inside a test do share one state. There is no environment,
// microphone or system audio, which keeps the replies independent of the machine.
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
    // No test here advances this clock, so time as the application state reads it from the clock
    // stands still.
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
  // Declared before m_parts and therefore destroyed after it: the executor's threads are still
  // there while the state is torn down.
  quillora::testing::io_thread_pool m_pool{2};
  ipc_harness_parts m_parts;
};

// The status is 0 although two replies have "ok" false: a command that fails has still been
// answered. The empty line yields no output, a missing "id" comes back as null, and a missing
// payload counts as {}, which is why the third line fails on the key `enabled`. The one successful
// change sends its event to the overlay and then to the controls, both after the reply.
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

// The dispatcher reads the payload as the line wrote it: the positions in its texts count the
// line's own blanks, a key given twice is seen twice, "-0" stays a negative zero, and what boost
// could not parse under a key the command does not read does not stop the line.
TEST_F(IpcHarnessTest, ThePayloadReachesTheDispatcherByteForByte) {
  struct payload_case {
    std::string line;
    std::string answer;
  };
  // The start shared by the error texts of this command, kept apart so that the third case can
  // append its own reason.
  const std::string preferences =
      "invalid args `preferences` for command "
      "`apply_subtitle_preferences`: ";
  // The first case shows that blanks are counted: in `{ "expanded" :  1e999 }` the key fills
  // columns 3 to 12, the colon is at 14 and the number runs from 17 to 21, so the error names
  // column 21. Had the payload been parsed and written out again, the blanks would be gone and the
  // column would differ. The last case is an ordinary literal because a raw string cannot write
  // the byte 0xFF as an escape.
  const payload_case cases[] = {
      {R"({"id":1,"command":"set_controls_mode","payload":{ "expanded" :  1e999 }})",
       R"({"id":1,"ok":false,"reply":"invalid args `expanded` for command `set_controls_mode`: )"
       R"(number out of range at line 1 column 21"})"},
      {R"({"id":2,"command":"set_controls_mode","payload":{"expanded":true,"expanded":false}})",
       R"({"id":2,"ok":false,"reply":"invalid args `expanded` for command `set_controls_mode`: )"
       R"(duplicate field `expanded`"})"},
      {R"({"id":3,"command":"apply_subtitle_preferences","payload":{"preferences":)"
       R"({"layout":"translation","fontSize":-0,"visibleLines":2,"reset":false}}})",
       R"({"id":3,"ok":false,"reply":")" + preferences +
           R"(invalid type: floating point `-0.0`, expected u32"})"},
      {R"({"id":4,"command":"set_controls_mode","payload":{"expanded":false,"note":"\ud800"}})",
       R"({"id":4,"ok":true,"reply":null})"},
      {"{\"id\":5,\"command\":\"set_controls_mode\",\"payload\":{\"n\":\"\xFF\",\"expanded\":false}"
       "}",
       R"({"id":5,"ok":true,"reply":null})"},
  };
  // All cases run on the same parts, one harness run after another, so this also shows that a
  // rejected request does not spoil the state for the next run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in{c.line + "\n"};
    std::ostringstream out;
    EXPECT_EQ(run_ipc_harness(m_parts, in, out), 0);
    EXPECT_EQ(out.str(), c.answer + "\n");
  }
}

// Each bad line is followed by a good one with id 9. Its reply proves that reading went on, while
// the status of 1 proves that the bad line was still remembered at the end.
TEST_F(IpcHarnessTest, ALineThatIsNoRequestIsAnsweredAndTheRunGoesOn) {
  struct line_case {
    const char* line;
    const char* answer;
  };
  // The answers carry no "id", unlike those of failed commands. In the last case the raw string
  // passes the escape on as six plain characters, so it is the harness's parser that meets the
  // lone surrogate.
  const line_case cases[] = {
      {"[1]", R"({"error":"a request is a JSON object"})"},
      {R"({"command":5})", R"({"error":"\"command\" must be a string"})"},
      {R"({"command":"tts_stop","window":1})", R"({"error":"\"window\" must be a string"})"},
      {R"({"command":"tts_stop","command":"tts_stop"})",
       R"({"error":"\"command\" is given twice"})"},
      {R"({"id":"\ud800","command":"tts_stop"})",
       R"({"error":"\"id\" is not JSON: syntax error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in{std::string{c.line} + "\n" + R"({"id":9,"command":"tts_stop"})" + "\n"};
    std::ostringstream out;
    EXPECT_EQ(run_ipc_harness(m_parts, in, out), 1);
    EXPECT_EQ(out.str(),
              std::string{c.answer} + "\n" + R"({"id":9,"ok":true,"reply":null})" + "\n");
  }
  // A line cut off after the key. The rest of the message is the parser's own wording, so only its
  // beginning is compared.
  std::istringstream broken{"{\"id\":\n"};
  std::ostringstream out;
  EXPECT_EQ(run_ipc_harness(m_parts, broken, out), 1);
  EXPECT_TRUE(out.str().starts_with(R"({"error":"not JSON: )")) << out.str();
}

// Unlike an overlay state change, a subtitle update goes to the overlay window alone. Markup and
// Korean text come out unescaped, and the second update, which leaves "tts" out, is sent with
// "tts" as null, so the page finds the key in both.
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
  // The first line fails while its members are being read and is answered without its id; the
  // others name an event or carry a payload that is refused, and their answers keep the id. The
  // cases cover a wrong event name, a payload of the wrong type, a fraction where an integer is
  // needed, a "tts" object with one of its three strings, and a missing key.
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
    // A refused emit counts towards the status just as an unreadable line does, although the
    // command after it succeeds.
    EXPECT_EQ(run_ipc_harness(m_parts, in, out), 1);
    EXPECT_EQ(out.str(),
              std::string{c.answer} + "\n" + R"({"id":9,"ok":true,"reply":null})" + "\n");
  }
}

// The real session chain behind the stand-ins: the page sees a signed-in desktop, and each start
// takes a fresh lease, a temporary key from the relay and a provider connection that the test
// tone feeds, so a second session starts as the first did.
TEST(IpcHarnessSessionFakesTest, ASignedInDesktopStartsAndStopsSessionsOneAfterTheOther) {
  // The order of these locals matters because they are destroyed in reverse: the application state
  // in `parts` goes first, then the fakes it uses, then the threads that run them.
  quillora::testing::io_thread_pool pool{2};
  harness_session_fakes fakes;
  app_shell::app_state_inputs inputs;
  inputs.env = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  inputs.open_credential = [store = std::make_shared<credentials::memory_store>()](
                               std::string_view service, std::string_view account) {
    return credentials::open_entry(store, service, account);
  };
  inputs.executor = pool.executor();
  // Comes after env is set, since fill() wraps the reader it finds, and before make_app_state(),
  // which takes the inputs away.
  fakes.fill(inputs);
  ipc_harness_parts parts;
  parts.state = app_shell::make_app_state(std::move(inputs));
  parts.shell = std::make_shared<quillora::testing::headless_shell>();
  parts.executor = pool.executor();

  const std::string start =
      R"({"command":"start_session","payload":{"settings":{"langA":"en","langB":"ko",)"
      R"("maxEndpointDelayMs":1500,"ttsEnabled":false},)"
      R"("source":{"type":"account","id":"authenticated-account"}}})";
  const std::string stop = R"({"command":"stop_session"})";
  // The adjacent literals are joined before the first +, so the script is five lines: the sign-in
  // query, then start and stop twice.
  std::istringstream in{R"({"id":0,"command":"get_auth_state"})"
                        "\n" +
                        start + "\n" + stop + "\n" + start + "\n" + stop + "\n"};
  std::ostringstream out;
  ASSERT_EQ(run_ipc_harness(parts, in, out), 0) << out.str();

  // Each reply with the phase it brought, and each event with its phase.
  std::vector<std::string> seen;
  // Reduces each line to a short text, so that the whole run can be compared as one list. An event
  // is known by its "event" key, the sign-in reply by "status", and what remains is a session
  // reply with a phase.
  std::istringstream lines{out.str()};
  for (std::string line; std::getline(lines, line);) {
    const auto value = boost::json::parse(line).as_object();
    if (const auto* event = value.if_contains("event")) {
      seen.push_back(std::string{event->as_string()} + " " +
                     std::string{value.at("payload").at("phase").as_string()});
      continue;
    }
    ASSERT_TRUE(value.at("ok").as_bool()) << line;
    const auto& reply = value.at("reply").as_object();
    if (const auto* status = reply.if_contains("status")) {
      seen.push_back("auth " + boost::json::serialize(reply));
      ASSERT_EQ(status->as_string(), "signed_in");
      continue;
    }
    std::string text = "reply " + std::string{reply.at("phase").as_string()};
    // Connection and source are checked only for a running session; the reply to a stop is judged
    // by its phase alone.
    if (reply.at("phase").as_string() == "running") {
      EXPECT_EQ(reply.at("sttConnection").as_string(), "connected") << line;
      EXPECT_EQ(boost::json::serialize(reply.at("source")),
                R"({"type":"account","id":"authenticated-account"})");
    }
    seen.push_back(text);
  }
  // One start and stop give four entries, each event right behind its reply because this run does
  // not stream events. With the sign-in entry in front, two sessions make nine.
  const std::vector<std::string> session{"reply running", "session://state running", "reply idle",
                                         "session://state idle"};
  std::vector<std::string> expected{
      R"(auth {"status":"signed_in","deviceId":"harness-device","accountDisplay":null})"};
  expected.insert(expected.end(), session.begin(), session.end());
  expected.insert(expected.end(), session.begin(), session.end());
  EXPECT_EQ(seen, expected);

  // Two temporary keys, and two provider connections, each configured by its first frame.
  EXPECT_EQ(fakes.relay().request_count(), 2u);
  // Stops the test on a wrong count, because the loop below asks for connections 0 and 1 by index.
  ASSERT_EQ(fakes.provider().connection_count(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(fakes.provider().connection(i).count(quillora::testing::ws_frame_kind::text), 1u);
  }
}

// The program's own sign-in, from a credential stored beforehand, and usage metering against the
// hosted servers: the account's time from the service, a session on a lease the service opened,
// and the one stop it gets; the bridges' events come without a request of their own.
TEST(IpcHarnessHostedSessionTest, ASignedInDesktopRunsAMeteredSession) {
  quillora::testing::io_thread_pool pool{2};
  harness_hosted_session hosted;
  const auto device = hosted.functions().sign_in_device();
  // The credential has to be stored before setup_shell() runs, so that the sign-in finds it there.
  // The swap expects no earlier record, which holds for a store nobody has written to yet.
  device_auth::DeviceCredentialStore credential(
      [store = hosted.store()](std::string_view service, std::string_view account) {
        return credentials::open_entry(store, service, account);
      });
  ASSERT_TRUE(credential
                  .compare_and_swap(std::nullopt,
                                    device_auth::CredentialRecord{
                                        1, device.device_id,
                                        credentials::secret_string(device.refresh_credential),
                                        device_auth::CredentialState::active})
                  .value());
  app_shell::app_state_inputs inputs;
  inputs.env = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  // This store starts empty and is separate from hosted.store(), which holds the device credential
  // written above.
  inputs.open_credential = [store = std::make_shared<credentials::memory_store>()](
                               std::string_view service, std::string_view account) {
    return credentials::open_entry(store, service, account);
  };
  inputs.executor = pool.executor();
  hosted.fill(inputs);
  ipc_harness_parts parts;
  parts.state = app_shell::make_app_state(std::move(inputs));
  parts.shell = std::make_shared<quillora::testing::headless_shell>();
  parts.executor = pool.executor();
  parts.stream_events = true;
  std::vector<runtime::join_handle<void>> bridges;
  ASSERT_TRUE(app_shell::setup_shell(app_handle_of(parts), hosted.stored_credential(), bridges));
  // Sign-in proceeds in the background after setup_shell() returns. Without this wait the first
  // request could arrive before the desktop is signed in, and the outcome would depend on timing.
  ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(30), [&] {
    return std::holds_alternative<device_auth::SignedIn>(
        parts.state->device_auth->snapshot().value);
  }));

  // The device id is known only once the hosted service has made the device, so the source is put
  // together here and used both in the start request and in the expected entitlements.
  const std::string source = R"({"type":"account","id":")" + device.device_id + R"("})";
  std::istringstream in{R"({"id":1,"command":"get_entitlements"})"
                        "\n"
                        R"({"id":2,"command":"start_session","payload":{"settings":{"langA":"en",)"
                        R"("langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false},"source":)" +
                        source + "}}\n" + R"({"id":3,"command":"stop_session"})" + "\n"};
  std::ostringstream out;
  ASSERT_EQ(run_ipc_harness(parts, in, out), 0) << out.str();
  // This only asks the bridges to end; the test waits for them at the bottom, while the pool's
  // threads still run.
  for (auto& bridge : bridges)
    bridge.abort();

  // Replies are filed by id because streamed events may stand anywhere between them. A reply that
  // never came shows up as a null value in the comparison of the first request.
  std::map<std::int64_t, boost::json::value> replies;
  std::vector<std::string> usage_phases;
  std::istringstream lines{out.str()};
  for (std::string line; std::getline(lines, line);) {
    const auto value = boost::json::parse(line).as_object();
    if (const auto* event = value.if_contains("event")) {
      // Other events are passed over, as this test follows the usage phases only.
      if (event->as_string() == "usage://state")
        usage_phases.emplace_back(value.at("payload").at("phase").as_string());
      continue;
    }
    ASSERT_TRUE(value.at("ok").as_bool()) << line;
    replies[value.at("id").as_int64()] = value.at("reply");
  }
  EXPECT_EQ(replies[1], boost::json::parse(R"([{"source":)" + source +
                                           R"(,"displayName":"Test Account",)"
                                           R"("remainingSeconds":3600}])"));
  EXPECT_EQ(replies[2].at("phase"), "running");
  EXPECT_EQ(replies[3].at("phase"), "idle");
  // The usage state as the pages saw it: the summary (no lease yet), then the lease prepared,
  // active and stopped, each repeated as the summary refreshed after it.
  usage_phases.erase(std::unique(usage_phases.begin(), usage_phases.end()), usage_phases.end());
  EXPECT_EQ(usage_phases, (std::vector<std::string>{"stopped", "prepared", "active", "stopped"}));

  // The service may record the stop later than the page gets its reply, so the test polls for it.
  // The size is tested first, which keeps leases[0] from being read on an empty list.
  ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10), [&] {
    const auto leases = hosted.functions().leases();
    return leases.size() == 1 && leases[0].status == "stopped";
  }));
  // Read after the lease is seen as stopped; a second stop for the same lease recorded by then
  // would make this 2.
  EXPECT_EQ(hosted.functions().leases()[0].stops, 1u);
  EXPECT_EQ(hosted.relay().request_count(), 1u);
  for (auto& bridge : bridges) {
    // The coroutine reads `bridge` through the lambda object, so the lambda is a named local that
    // lives until run_awaitable() has returned. A temporary closure could be gone while the
    // coroutine still needs its capture.
    auto joined = [&bridge]() -> boost::asio::awaitable<void> {
      (void)co_await bridge.join();
    };
    quillora::testing::run_awaitable(pool.executor(), joined(), std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace quillora::tools
