/*
 * Drives the seven capture commands end to end against fakes. A JSON payload fired at a headless
 * shell passes through the command dispatcher into the installed bodies, which act on an audio
 * controller, a speech-to-text manager and a slot for the synthetic tone; the reply comes back as
 * a record that the test polls. Tests steer the outcome through shared script objects, changing
 * them under their mutex once sources may be using them, and resolve connection attempts by hand.
 * Assertions then compare the exact reply with what the sources, the connector and the error
 * broadcast saw.
 */
#include "backend/commands/capture_commands.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "backend/audio/audio_errors.hpp"
#include "backend/stt/stt_errors.hpp"
#include "testing/audio_test_support.hpp"
#include "testing/fake_sources.hpp"
#include "testing/headless_shell.hpp"
#include "testing/manager_fixture.hpp"
#include "testing/polling.hpp"

namespace quillora::commands {
namespace {

using namespace std::chrono_literals;
using audio::testing_support::fake_microphone;
using audio::testing_support::fake_system_audio;
using audio::testing_support::mic_script;
using audio::testing_support::system_script;
using audio::testing_support::take_errors;
using audio::testing_support::take_queued;
using audio_engine::CaptureConfig;
using audio_engine::CaptureError;
using audio_engine::CaptureSource;
using shell::page_reply;
using system_audio::PermissionStatus;
using system_audio::SystemAudioError;

// An upper bound, not a delay: waits end as soon as their condition holds, so a long limit costs
// time only when a test is failing.
constexpr auto k_reply_limit = 20s;

// The first field is the success flag and the second the JSON text. Replies are compared as whole
// strings, so key order and spacing count.
const page_reply k_capturing{true, R"({"status":"capturing"})"};
const page_reply k_idle{true, R"({"status":"idle"})"};

// Builds the expected failure with the same reply_app_error serializer the commands' errors use,
// so a comparison checks which error came back and not how it is spelled in JSON. The tests that
// write out literal JSON cover the spelling.
page_reply refusal(error::AppError error) {
  return page_reply{false, reply_app_error(std::move(error)).body};
}

// Stand-ins for every command outside this suite.
command_bodies stand_in_bodies() {
  // Each entry in k_commands gets a body of its own kind, sync or async. install_capture_commands
  // then puts the real capture bodies over seven of these.
  command_bodies bodies;
  for (const auto& command : k_commands) {
    // The table is indexed by the command's numeric id, not by its position in k_commands.
    auto& body = bodies[static_cast<std::size_t>(command.id)];
    if (command.kind == command_kind::sync) {
      body.sync = [](const invoke_request&) {
        return reply_null();
      };
    } else {
      body.async = [](const invoke_request&) -> boost::asio::awaitable<command_reply> {
        co_return reply_null();
      };
    }
  }
  return bodies;
}

// Wraps a tone and counts the chunks that the callback it was started with has taken.
class counting_source final : public CaptureSource {
 public:
  counting_source(std::unique_ptr<CaptureSource> inner, std::shared_ptr<std::atomic<int>> chunks)
      : m_inner(std::move(inner)), m_chunks(std::move(chunks)) {}

  audio_engine::capture_result<void> start(audio_engine::capture_callback callback) override {
    // The wrapping callback owns the caller's callback and a share of the counter, and holds no
    // pointer to this object, so it stays valid on whatever thread the inner source calls it from.
    return m_inner->start(
        [callback = std::move(callback), chunks = m_chunks](audio_engine::CaptureEvent event) {
          // Read before the event is moved into the callback; afterwards the event is in a
          // moved-from state.
          const bool chunk = std::holds_alternative<audio_engine::AudioChunk>(event);
          callback(std::move(event));
          // Counted after the callback returns, so a count of 2 means two chunks were fully taken
          // and not merely offered.
          if (chunk)
            ++*chunks;
        });
  }
  audio_engine::capture_result<void> stop() override { return m_inner->stop(); }
  audio_engine::capture_result<bool> is_running() const override { return m_inner->is_running(); }
  std::uint32_t sample_rate() const override { return m_inner->sample_rate(); }
  const CaptureConfig& config() const override { return m_inner->config(); }

 private:
  std::unique_ptr<CaptureSource> m_inner;
  std::shared_ptr<std::atomic<int>> m_chunks;
};

// The seven bodies in a dispatcher's table, over the controller with scripted sources and the
// speech-to-text manager with its scripted connector; the page calls go through the headless
// shell as the controls window's.
class CaptureCommandsTest : public stt::testing_support::ManagerFixture {
 protected:
  CaptureCommandsTest() {
    command_bodies bodies = stand_in_bodies();
    install_capture_commands(
        bodies, capture_command_parts{m_audio, m_manager, m_slot, [this](CaptureConfig config) {
                                        return make_tone(config);
                                      }});
    m_dispatcher.emplace(m_pool.executor(), std::move(bodies));
    m_shell.set_request_handler(
        [this](shell::page_request& request) { return m_dispatcher->invoke_handler(request); });
  }

  void TearDown() override {
    // The bodies hold shares of the manager, which the base checks are all let go.
    m_shell.set_request_handler({});
    // The handler was cleared first because it dereferences m_dispatcher; a page call arriving
    // after this reset would otherwise read an empty optional.
    m_dispatcher.reset();
    ManagerFixture::TearDown();
  }

  // Called from inside a command body, not from the test's own thread, so the record of configs is
  // taken under the mutex. Each call adds one config, which makes the vector's size the number of
  // tones built.
  std::unique_ptr<CaptureSource> make_tone(CaptureConfig config) {
    std::lock_guard lock(m_tone_mutex);
    m_tone_configs.push_back(config);
    if (m_tone_script)
      return std::make_unique<fake_microphone>(m_tone_script);
    return std::make_unique<counting_source>(make_synthetic_source(config), m_tone_chunks);
  }

  // Returns at once with a record that fills in later. Use it where the test must act while the
  // command is still waiting; call() is the same request with the wait included.
  std::shared_ptr<testing::headless_shell::reply_record> fire(std::string_view command,
                                                              std::string payload = "{}") {
    return m_shell.fire_page_request("controls", std::string(command),
                                     shell::json_payload{std::move(payload)});
  }

  // A timeout is reported as a test failure and still yields a "no reply" value, so the caller's
  // comparison fails too instead of reading an empty optional.
  static page_reply wait_reply(const std::shared_ptr<testing::headless_shell::reply_record>& r) {
    EXPECT_TRUE(quillora::testing::poll_until(
        k_reply_limit, [&] { return r->reply().has_value(); }, 1ms));
    // A request may be answered once at most; a second reply would show up here as a size of 2.
    EXPECT_LE(r->replies().size(), 1u);
    return r->reply().value_or(page_reply{false, "no reply"});
  }

  page_reply call(std::string_view command, std::string payload = "{}") {
    return wait_reply(fire(command, std::move(payload)));
  }

  // System audio ran and was stopped again by the command as a requested stop: nothing runs and
  // its end went out on no error broadcast.
  void expect_system_audio_stopped_quietly() {
    EXPECT_FALSE(m_audio->system_audio_active());
    EXPECT_FALSE(m_audio->system_audio_running());
    std::lock_guard lock(m_sys->mutex);
    // One recorded filter proves that the source really was started. Without this check, a command
    // that refused before starting anything would look the same as one that started and stopped
    // again. The counts are absolute because each test has a fresh fixture.
    EXPECT_EQ(m_sys->filters.size(), 1u);
    EXPECT_EQ(m_sys->stops, 1);
  }

  stt::SttConnectionState connection() { return run(m_manager->connection_state()); }

  // The scripts and the router are declared before m_audio because its initializer uses them, and
  // members are initialized in declaration order.
  std::shared_ptr<mic_script> m_mic = std::make_shared<mic_script>();
  std::shared_ptr<system_script> m_sys = std::make_shared<system_script>();
  audio::AudioRouter m_router{128};
  // The factories hold shares of the scripts, so errors and rates that a test sets later are seen
  // by sources built before or after the change.
  std::shared_ptr<audio::AudioController> m_audio = std::make_shared<audio::AudioController>(
      m_router, [m = m_mic] { return std::make_unique<fake_microphone>(m); },
      [s = m_sys] {
        std::lock_guard lock(s->mutex);
        ++s->built;
        return std::make_unique<fake_system_audio>(s);
      });
  // Subscribed while the fixture is built, before a test can start a capture, so that an error
  // broadcast by the very first one is not missed.
  runtime::broadcast<error::AppError>::receiver m_audio_errors = m_audio->subscribe_errors();
  std::shared_ptr<synthetic_capture_slot> m_slot = std::make_shared<synthetic_capture_slot>();

  std::mutex m_tone_mutex;
  std::vector<CaptureConfig> m_tone_configs;  // guarded by m_tone_mutex
  std::shared_ptr<mic_script> m_tone_script;  // set: tones are scripted fakes
  std::shared_ptr<std::atomic<int>> m_tone_chunks = std::make_shared<std::atomic<int>>(0);

  // Optional because the table is put together in the constructor's body, and because TearDown
  // must destroy the dispatcher before the base class checks the manager.
  std::optional<command_dispatcher> m_dispatcher;
  testing::headless_shell m_shell;
};

// Every part is needed; a table with one missing is refused before any body goes in.
TEST(CaptureCommandsInstallTest, AMissingPartIsRefused) {
  // Supplies an executor for creating the manager and is not run: installing bodies needs no work
  // done on it.
  boost::asio::io_context io;
  // make_synthetic is not listed and keeps its default, which has to be usable since installing
  // this complete set succeeds below.
  const capture_command_parts complete{
      std::make_shared<audio::AudioController>(audio::AudioRouter{4}),
      stt::SttManager::create(io.get_executor(),
                              std::make_shared<stt::testing_support::fake_connector>(),
                              std::make_shared<runtime::manual_clock>()),
      std::make_shared<synthetic_capture_slot>()};
  // Four copies, each with a different part taken out, so that a refusal can be put down to that
  // one part.
  std::vector<capture_command_parts> incomplete(4, complete);
  incomplete[0].audio = nullptr;
  incomplete[1].stt = nullptr;
  incomplete[2].synthetic = nullptr;
  incomplete[3].make_synthetic = nullptr;
  {
    // The complete set is installed first as a control; otherwise an install that threw every time
    // would pass the loop below. The table starts empty, so the seven async bodies counted come
    // from this call.
    command_bodies bodies;
    install_capture_commands(bodies, complete);
    EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(), [](const auto& b) { return !!b.async; }),
              7);
  }
  for (const auto& parts : incomplete) {
    command_bodies bodies;
    EXPECT_THROW(install_capture_commands(bodies, parts), std::invalid_argument);
    for (const auto& body : bodies)
      EXPECT_FALSE(body.async);
  }
}

// ---- permission and sources ----

TEST_F(CaptureCommandsTest, PermissionCommandsReplyWhatTheBackendSays) {
  struct permission_case {
    PermissionStatus status;
    bool request_grants;
    const char* check;
    const char* request;
  };
  // The check reply follows the status alone. The request reply is "granted" when the request
  // succeeds and otherwise keeps the status: denied stays denied, and unknown stays unknown.
  const std::vector<permission_case> cases{
      {PermissionStatus::granted, true, R"({"status":"granted","granted":true})",
       R"({"status":"granted","granted":true})"},
      {PermissionStatus::denied, false, R"({"status":"denied","granted":false})",
       R"({"status":"denied","granted":false})"},
      // A granted request wins over the status read before it.
      {PermissionStatus::unknown, true, R"({"status":"unknown","granted":false})",
       R"({"status":"granted","granted":true})"},
      {PermissionStatus::unknown, false, R"({"status":"unknown","granted":false})",
       R"({"status":"unknown","granted":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    {
      std::lock_guard lock(m_sys->mutex);
      m_sys->permission = c.status;
      m_sys->permission_request = c.request_grants;
    }
    EXPECT_EQ(call("check_system_audio_permission"), (page_reply{true, c.check}));
    EXPECT_EQ(call("request_system_audio_permission"), (page_reply{true, c.request}));
  }
  // Neither asking about permission nor requesting it may leave a capture behind.
  EXPECT_FALSE(m_audio->system_audio_active());
}

TEST_F(CaptureCommandsTest, ListingRepliesWithTheSourcesOrTheListError) {
  EXPECT_EQ(
      call("list_system_audio_sources"),
      (page_reply{true,
                  R"([{"id":"default-output","name":"Default system audio","bundleId":null}])"}));
  {
    std::lock_guard lock(m_sys->mutex);
    m_sys->list_error = SystemAudioError::platform("no pulse server");
  }
  const auto failed = call("list_system_audio_sources");
  EXPECT_EQ(failed, refusal(audio::list_system_sources_failed(
                        SystemAudioError::platform("no pulse server").text())));
  // refusal() would follow a renamed code without complaint, so the code is also looked for as
  // literal text.
  EXPECT_NE(failed.json.find(R"("code":"list_system_sources_failed")"), std::string::npos);
}

// ---- system audio ----

TEST_F(CaptureCommandsTest, EveryFormOfNoFilterCapturesTheWholeDefaultOutput) {
  // The fourth payload holds a JSON escape, so the command receives a space and a tab. The last
  // one has no filter key at all, and the unrelated key is ignored.
  const std::vector<std::string> payloads{
      "{}",
      R"({"filter":null})",
      R"({"filter":""})",
      R"({"filter":" \t"})",
      R"({"filter":"default-output"})",
      R"({"other":1})",
  };
  // Each round stops what it started, because a second start while system audio is running is
  // refused.
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(call("start_system_audio", payload), k_capturing);
    EXPECT_TRUE(m_audio->system_audio_running());
    {
      std::lock_guard lock(m_sys->mutex);
      ASSERT_FALSE(m_sys->filters.empty());
      // The script keeps the filters of earlier rounds too, so the last entry is the one this
      // round added.
      EXPECT_EQ(m_sys->filters.back(),
                system_audio::SystemAudioFilter(system_audio::AllSystemAudio{}));
      EXPECT_EQ(m_sys->formats.back().sample_rate, 16000u);
    }
    EXPECT_EQ(call("stop_system_audio"), k_idle);
    EXPECT_FALSE(m_audio->system_audio_active());
  }
  EXPECT_TRUE(take_errors(m_audio_errors).empty());
}

TEST_F(CaptureCommandsTest, OtherFiltersAreRefusedAndNothingStarts) {
  struct filter_case {
    const char* payload;
    page_reply reply;
  };
  // Two kinds of failure are covered. A string that names no supported source gives an app error,
  // and the match is case-sensitive, so "Default-Output" is refused. A value that is not a string
  // fails while arguments are read, and its reply is a bare JSON string, not an object.
  const std::vector<filter_case> cases{
      {R"({"filter":"app-1"})", refusal(audio::unsupported_source_filter())},
      {R"({"filter":"Default-Output"})", refusal(audio::unsupported_source_filter())},
      {R"({"filter":5})",
       page_reply{false, R"("invalid args `filter` for command `start_system_audio`: )"
                         R"(invalid type: integer `5`, expected a string")"}},
      {R"({"filter":["default-output"]})",
       page_reply{false, R"("invalid args `filter` for command `start_system_audio`: )"
                         R"(invalid type: sequence, expected a string")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(call("start_system_audio", c.payload), c.reply);
    EXPECT_FALSE(m_audio->system_audio_active());
  }
  std::lock_guard lock(m_sys->mutex);
  // No filter reached a source, so the refusals came before anything was started, not from a start
  // that was undone.
  EXPECT_TRUE(m_sys->filters.empty());
}

TEST_F(CaptureCommandsTest, StartingTwiceKeepsTheFirstCaptureAndStoppingTwiceFails) {
  EXPECT_EQ(call("start_system_audio"), k_capturing);
  // Asking for the very same capture is still refused, unlike the synthetic tone, where a repeated
  // start replies "capturing".
  EXPECT_EQ(call("start_system_audio", R"({"filter":"default-output"})"),
            refusal(audio::system_audio_already_running()));
  EXPECT_TRUE(m_audio->system_audio_running());
  {
    std::lock_guard lock(m_sys->mutex);
    // Still one start and no stop: the refused call touched neither the source nor the capture in
    // progress.
    EXPECT_EQ(m_sys->filters.size(), 1u);
    EXPECT_EQ(m_sys->stops, 0);
  }
  EXPECT_EQ(call("stop_system_audio"), k_idle);
  EXPECT_EQ(call("stop_system_audio"), refusal(audio::system_audio_not_running()));
  EXPECT_FALSE(m_audio->system_audio_active());
  // The requested stop's end is no capture error.
  EXPECT_TRUE(take_errors(m_audio_errors).empty());
}

// The controller's failures are the reply, and the manager hears nothing of them: a key waits for
// its first rate, and no attempt begins.
TEST_F(CaptureCommandsTest, ControllerFailuresAreTheReplyAndTellTheManagerNothing) {
  ASSERT_TRUE(keyed_start());
  // A stop reports a rate only while a microphone is held. Holding one here gives the failing stop
  // a reason to report, so the zero attempts checked at the end mean something.
  ASSERT_TRUE(m_audio->start_microphone());
  {
    std::lock_guard lock(m_sys->mutex);
    m_sys->start_error = SystemAudioError::permission_denied("screen capture");
  }
  EXPECT_EQ(call("start_system_audio"),
            refusal(audio::system_audio_start_failed(
                SystemAudioError::permission_denied("screen capture").text())));
  EXPECT_FALSE(m_audio->system_audio_active());

  {
    std::lock_guard lock(m_sys->mutex);
    m_sys->start_error.reset();
  }
  // Started on the controller directly. The command would go on to report 16000 to the manager,
  // and the waiting key would begin an attempt.
  ASSERT_TRUE(m_audio->start_system_audio(std::nullopt));
  {
    std::lock_guard lock(m_sys->mutex);
    m_sys->stop_error = SystemAudioError::platform("device gone");
  }
  EXPECT_EQ(
      call("stop_system_audio"),
      refusal(audio::system_audio_stop_failed(SystemAudioError::platform("device gone").text())));
  // A failed stop still lets go of the capture, which is why the next stop finds nothing running
  // instead of failing the same way again.
  EXPECT_FALSE(m_audio->system_audio_active());
  EXPECT_EQ(call("stop_system_audio"), refusal(audio::system_audio_not_running()));

  EXPECT_EQ(m_connector->attempt_count(), 0u);
  // A keyed session counts as connecting while it waits for its first rate, even with no attempt
  // made.
  EXPECT_EQ(connection(), stt::SttConnectionState::connecting);
}

TEST_F(CaptureCommandsTest, WithNoSessionTheStartSucceedsAndNothingConnects) {
  EXPECT_EQ(call("start_system_audio"), k_capturing);
  EXPECT_EQ(m_connector->attempt_count(), 0u);
  EXPECT_EQ(connection(), stt::SttConnectionState::disconnected);
  // A session started afterwards connects at the rate every chunk carries.
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  EXPECT_EQ(m_connector->attempt(0).sample_rate, 16000u);
  EXPECT_EQ(call("stop_system_audio"), k_idle);
  // No microphone is held, so this stop tells the manager nothing and the connection stays as it
  // was.
  EXPECT_EQ(connection(), stt::SttConnectionState::connected);
}

TEST_F(CaptureCommandsTest, AKeyWaitingForItsRateConnectsAtTheSystemAudioRate) {
  ASSERT_TRUE(keyed_start());
  // Fired without waiting: the reply is held back until the attempt is resolved below, so call()
  // would sit here until its limit ran out.
  auto pending = fire("start_system_audio");
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_reply_limit));
  EXPECT_EQ(m_connector->attempt(0).sample_rate, 16000u);
  // Capture may already be running, but the command does not answer until the connection's outcome
  // is known.
  EXPECT_FALSE(pending->reply());
  m_connector->resolve(0, new_transport());
  EXPECT_EQ(wait_reply(pending), k_capturing);
  EXPECT_EQ(connection(), stt::SttConnectionState::connected);
  EXPECT_TRUE(m_audio->system_audio_running());
}

// When the manager refuses the rate, system audio is stopped again as a requested stop and the
// manager's error is the reply.
TEST_F(CaptureCommandsTest, ARateRefusedWhileConnectedStopsSystemAudioAgainQuietly) {
  ASSERT_TRUE(keyed_start());
  // The key is used up at 48000, so the 16000 that the start command reports is a change the
  // manager refuses.
  auto transport = connect(48000);
  EXPECT_EQ(call("start_system_audio"), refusal(stt::sample_rate_changed_after_key_consumed()));
  expect_system_audio_stopped_quietly();
  EXPECT_TRUE(take_errors(m_audio_errors).empty());
  // The connection is ended and fails, which ends a running session.
  EXPECT_EQ(connection(), stt::SttConnectionState::failed);
  EXPECT_EQ(transport->close_count(), 1u);
  const auto events = drain();
  EXPECT_NE(std::find(events.begin(), events.end(), "connection failed"), events.end());
}

TEST_F(CaptureCommandsTest, ARateReportDuringAnotherRatesAttemptStopsSystemAudioAgain) {
  ASSERT_TRUE(keyed_start());
  auto attempt = start(m_manager->ensure_connected(48000));
  // The 48000 attempt must be in flight before the command is called. Were the command first, its
  // 16000 would be the rate the key connects at, and there would be no conflict to test.
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_reply_limit));
  EXPECT_EQ(call("start_system_audio"), refusal(stt::sample_rate_changed_while_connecting()));
  expect_system_audio_stopped_quietly();
  EXPECT_TRUE(take_errors(m_audio_errors).empty());
  // The attempt in flight goes on at its own rate.
  m_connector->resolve(0, new_transport());
  ASSERT_EQ(attempt.wait_for(k_reply_limit), std::future_status::ready);
  EXPECT_TRUE(attempt.get());
}

TEST_F(CaptureCommandsTest, AFailedAttemptIsTheReplyAndStopsSystemAudioAgain) {
  ASSERT_TRUE(keyed_start());
  auto pending = fire("start_system_audio");
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_reply_limit));
  // The same error is given to the connector and expected in the reply, so its code, source,
  // message and recoverable flag must all pass through unchanged.
  const auto failure =
      error::AppError::with_message("stt_connect_failed", "stt", "refused by the provider", true);
  m_connector->resolve(0, failure);
  EXPECT_EQ(wait_reply(pending), refusal(failure));
  expect_system_audio_stopped_quietly();
  EXPECT_TRUE(take_errors(m_audio_errors).empty());
}

// The microphone's chunks reach the stream resampled to 16 kHz whatever its device runs at, so a
// session connected at 16 kHz goes on with the microphone alone.
TEST_F(CaptureCommandsTest, StoppingBesideA48kMicrophoneKeepsTheSessionConnected) {
  m_mic->rate = 48000;
  ASSERT_TRUE(m_audio->start_microphone());
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  EXPECT_EQ(call("start_system_audio"), k_capturing);
  // With the microphone held, the stop reports a rate. It has to be the 16000 of the stream, which
  // matches the connection; reporting the device's 48000 would be refused and end the session.
  EXPECT_EQ(call("stop_system_audio"), k_idle);
  EXPECT_EQ(connection(), stt::SttConnectionState::connected);
  EXPECT_EQ(transport->close_count(), 0u);
  for (const auto& line : drain())
    EXPECT_NE(line, "connection failed");
  EXPECT_TRUE(m_audio->microphone_active());
}

// Only a held microphone is reported: without one the manager is not told, with one its refusal
// is the reply and system audio stays stopped. The connection at 48000 stands for one the
// manager would refuse 16 kHz for.
TEST_F(CaptureCommandsTest, StoppingReportsTheRateOnlyWhileAMicrophoneIsHeld) {
  struct stop_case {
    bool microphone;
    page_reply reply;
    stt::SttConnectionState after;
  };
  // Both rounds stop system audio on a connection made at 48000. Without a microphone no rate is
  // reported and the connection lives on; with one, 16000 is reported, refused, and the connection
  // fails.
  const std::vector<stop_case> cases{
      {false, k_idle, stt::SttConnectionState::connected},
      {true, refusal(stt::sample_rate_changed_after_key_consumed()),
       stt::SttConnectionState::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.microphone ? "microphone held" : "no microphone");
    ASSERT_TRUE(keyed_start());
    // The count before connecting is the index of the attempt about to be made: 0 in the first
    // round and 1 in the second, since the connector keeps earlier attempts.
    auto transport = connect(48000, m_connector->attempt_count());
    if (c.microphone) {
      ASSERT_TRUE(m_audio->start_microphone());
    }
    // Goes past the command on purpose: start_system_audio would report 16000 itself and be
    // refused, leaving nothing for the stop to act on.
    ASSERT_TRUE(m_audio->start_system_audio(std::nullopt));
    EXPECT_EQ(call("stop_system_audio"), c.reply);
    EXPECT_FALSE(m_audio->system_audio_active());
    EXPECT_EQ(connection(), c.after);
    if (c.microphone) {
      ASSERT_TRUE(m_audio->stop_microphone());
    }
  }
}

// ---- synthetic tone ----

TEST_F(CaptureCommandsTest, TheToneStartsOnceAndStopsOnce) {
  EXPECT_EQ(call("start_synthetic_capture"), k_capturing);
  EXPECT_EQ(call("start_synthetic_capture"), k_capturing);
  {
    std::lock_guard lock(m_tone_mutex);
    // Two starts but one config: the second found a tone in the slot and replied without building
    // another.
    EXPECT_EQ(m_tone_configs, (std::vector<CaptureConfig>{{4096, 16000, 1}}));
  }
  EXPECT_EQ(call("stop_synthetic_capture"), k_idle);
  // Written out in full to pin the error's JSON, including the key order and the suggested action,
  // which refusal() would only mirror.
  EXPECT_EQ(
      call("stop_synthetic_capture"),
      (page_reply{false, R"({"code":"synthetic_not_running","message":"Capture not running",)"
                         R"("recoverable":true,"source":"audio",)"
                         R"("suggestedAction":"Check microphone permission and audio devices"})"}));
  // Stopped means started anew.
  EXPECT_EQ(call("start_synthetic_capture"), k_capturing);
  std::lock_guard lock(m_tone_mutex);
  EXPECT_EQ(m_tone_configs.size(), 2u);
}

TEST_F(CaptureCommandsTest, StartsAtTheSameTimeBuildOneTone) {
  std::vector<std::shared_ptr<testing::headless_shell::reply_record>> pending;
  // The four requests are fired before any reply is awaited, so their bodies can overlap. Looking
  // for a tone and putting one in the slot must act as a single step, or two of them could each
  // build one.
  for (int i = 0; i < 4; ++i)
    pending.push_back(fire("start_synthetic_capture"));
  for (const auto& record : pending)
    EXPECT_EQ(wait_reply(record), k_capturing);
  std::lock_guard lock(m_tone_mutex);
  EXPECT_EQ(m_tone_configs.size(), 1u);
}

// The tone plays (its callback takes chunk after chunk) but nothing of it reaches the router, the
// capture errors or the speech-to-text side.
TEST_F(CaptureCommandsTest, TheTonesAudioGoesNowhere) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  EXPECT_EQ(call("start_synthetic_capture"), k_capturing);
  // Waiting for two chunks comes first, since the empty checks below would pass trivially for a
  // tone that had not yet played.
  ASSERT_TRUE(quillora::testing::poll_until(
      k_reply_limit, [&] { return m_tone_chunks->load() >= 2; }, 1ms));
  EXPECT_TRUE(take_queued(m_router).empty());
  EXPECT_TRUE(take_errors(m_audio_errors).empty());
  EXPECT_TRUE(transport->audio().empty());
  EXPECT_EQ(call("stop_synthetic_capture"), k_idle);
  // Looked at again after the stop, in case ending the tone sends something on to the router.
  EXPECT_TRUE(take_queued(m_router).empty());
}

TEST_F(CaptureCommandsTest, ToneFailuresAreTheReplyAndLeaveTheSlotEmpty) {
  // Setting the script makes make_tone hand out a scripted fake from here on. No lock is needed
  // yet, as no source has been built that could read it.
  m_tone_script = std::make_shared<mic_script>();
  m_tone_script->start_error = CaptureError::device_not_found("no tone device");
  EXPECT_EQ(call("start_synthetic_capture"),
            refusal(audio::app_error_from_capture(
                "synthetic_start_failed", CaptureError::device_not_found("no tone device"))));
  // The failed start must not leave its source in the slot, so a stop finds nothing to stop.
  EXPECT_EQ(
      call("stop_synthetic_capture"),
      refusal(audio::app_error_from_capture("synthetic_not_running", CaptureError::not_running())));

  {
    std::lock_guard lock(m_tone_script->mutex);
    m_tone_script->start_error.reset();
    m_tone_script->stop_error = CaptureError::stream("the tone stuck");
  }
  EXPECT_EQ(call("start_synthetic_capture"), k_capturing);
  EXPECT_EQ(call("stop_synthetic_capture"),
            refusal(audio::app_error_from_capture("synthetic_stop_failed",
                                                  CaptureError::stream("the tone stuck"))));
  // The source was asked to stop once. The failure emptied the slot all the same, so the next stop
  // is answered without reaching the source.
  EXPECT_EQ(m_tone_script->stops, 1);
  EXPECT_EQ(
      call("stop_synthetic_capture"),
      refusal(audio::app_error_from_capture("synthetic_not_running", CaptureError::not_running())));
}

}  // namespace
}  // namespace quillora::commands
