// The program's text-to-speech back end: where start-up chooses the relay's, and a line spoken
// through the state's manager and player over the relay fake's one origin, on the usage lease's
// proof.

#include "backend/app_shell/relay_speech.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include "backend/app_shell/app_state.hpp"
#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_relay_origin.hpp"
#include "testing/fake_usage.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/recording_channel.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;
using testing_support::fake_environment;

class RelaySpeechStartUpTest : public ::testing::Test {
 protected:
  // The state with the program's relay builder; usage is the fake's, with the proof set.
  std::shared_ptr<AppState> build(const fake_environment& env) {
    app_state_inputs inputs;
    // The getter refers to `env` and copies nothing, so it can be read only while the caller's
    // environment lives.
    inputs.env = env.getter();
    // The opener holds its own share of the store, so it stays usable after this method has
    // returned.
    inputs.open_credential = [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
    inputs.executor = m_pool.executor();
    inputs.clock = m_clock;
    inputs.builders.device_auth = [](const std::string&) -> edge_result_device {
      return std::make_shared<quillora::testing::fake_device_session>();
    };
    // Succeeds whatever URL it is given. A state without usage therefore comes from how the
    // environment is read, not from this builder.
    inputs.builders.usage = [usage = m_usage](const std::string&,
                                              std::shared_ptr<device_auth::device_session>) {
      return edge_result_usage(std::shared_ptr<usage::usage_service>(usage));
    };
    tts::relay_tts_options options;
    // The same manual clock as the state's. No test here advances it, so no time passes on it
    // while a line is spoken.
    options.clock = m_clock;
    inputs.builders.relay_tts = make_relay_speech(std::move(options));
    return make_app_state(std::move(inputs));
  }

  quillora::testing::io_thread_pool m_pool{2};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  std::shared_ptr<quillora::testing::fake_usage> m_usage =
      std::make_shared<quillora::testing::fake_usage>();
};

TEST_F(RelaySpeechStartUpTest, TheRelayBackEndIsChosenWhereUsageIsAndItsEndpointIsSound) {
  struct choice_case {
    const char* name;
    fake_environment env;
    // Whether the state should report the relay as its speech back end.
    bool relay_tts;
  };
  const std::vector<choice_case> cases{
      {"the built-in relay", {}, true},
      {"a relay URL with a path", {{"RTT_SERVER_URL", "https://relay.example.com/api"}}, true},
      {"a local plain-http relay", {{"RTT_SERVER_URL", "http://127.0.0.1:8080"}}, true},
      // The relay's speech socket must be secure away from this machine.
      {"a remote plain-http relay", {{"RTT_SERVER_URL", "http://relay.example.com"}}, false},
      // No usage, no proof: the builder is not asked.
      {"no usage", {{"SUPABASE_FUNCTIONS_URL", " "}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = build(c.env);
    EXPECT_EQ(state->relay_tts, c.relay_tts);
    // Checked for the refused cases too: the choice decides which back end speaks, not whether
    // there is a speech manager.
    EXPECT_NE(state->tts, nullptr);
  }
}

TEST_F(RelaySpeechStartUpTest, TheBuilderAnswersTheEndpointsRefusalAsItIs) {
  const auto builder = make_relay_speech();
  // The proof callback would succeed, so the refusal can come only from the endpoint, whose scheme
  // is neither http nor https.
  const auto refused = builder("ftp://relay.example.com", [] {
    return boost::system::result<credentials::secret_string, error::AppError>(
        credentials::secret_string("unused"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "tts_invalid_endpoint");
}

// A line queued with speech on reaches the relay's speech socket on the state's relay URL with the
// lease's proof, and its clip goes to the audio window's page.
TEST_F(RelaySpeechStartUpTest, ALineIsSpokenThroughTheRelayOnTheLeasesProof) {
  quillora::testing::fake_relay_origin relay;
  // The fake holds its answer back until the client has sent one frame, then sends one chunk of
  // audio and the end of the clip. The order matters: the request has to arrive before anything
  // can answer it.
  relay.speech().add_script(
      {quillora::testing::ws_step::wait_frames{1, 10000ms},
       quillora::testing::ws_step::send_text{std::string(R"({"type":"audio_chunk","requestId":")") +
                                             std::string(quillora::testing::k_echo_request_id) +
                                             R"(","data":"Y2xpcA=="})"},
       quillora::testing::ws_step::send_text{std::string(R"({"type":"audio_end","requestId":")") +
                                             std::string(quillora::testing::k_echo_request_id) +
                                             R"("})"}});
  // Set before anything is queued, because the socket's authorization header is checked against
  // this text below.
  m_usage->set_tts_proof("lease-tts-proof");
  const auto state = build({{"RTT_SERVER_URL", relay.url()}});
  ASSERT_TRUE(state->relay_tts);

  auto page = std::make_shared<quillora::testing::recording_channel>();
  // Weak, because the player is handed this page below. A strong share inside the page's handler
  // could keep the two alive through each other.
  std::weak_ptr<tts::AudioPlayerBridge> weak = state->player;
  auto executor = m_pool.executor();
  page->answer_with([weak, executor](const std::string& message) {
    const auto value = boost::json::parse(message).as_object();
    // Other actions need no answer here; only a clip that was told to play has an end to report.
    if (value.at("action").as_string() != "play")
      return;
    // Reporting the end is a coroutine and this handler is a plain function, so it is spawned on
    // the pool instead of waited for. The id is copied into it because the parsed message goes
    // away when the handler returns.
    boost::asio::co_spawn(
        executor,
        [weak, id = std::string(value.at("id").as_string())]() -> boost::asio::awaitable<void> {
          // The state may already be gone when this runs; then there is nobody left to tell.
          if (auto bridge = weak.lock())
            co_await bridge->complete(id, std::nullopt);
        },
        boost::asio::detached);
  });
  // The page is registered before speech is switched on and the line is queued, so the player has
  // somewhere to send the clip when it is ready.
  quillora::testing::run_awaitable(executor, state->player->register_channel(page));
  quillora::testing::run_awaitable(executor, state->tts->set_enabled(true));
  quillora::testing::run_awaitable(
      executor, state->tts->enqueue_cue("Hola", "es", "line-1", tts::TtsOutputRoute::speaker));

  // Synthesis and playback run on the pool after enqueue_cue has returned, so the first message is
  // polled for. Taking the front one also checks that nothing was sent to the page before the play
  // order.
  ASSERT_TRUE(quillora::testing::poll_until(
      10s, [&] { return !page->messages().empty(); }, 1ms));
  const auto play = boost::json::parse(page->messages().front()).as_object();
  EXPECT_EQ(play.at("action").as_string(), "play");
  EXPECT_EQ(play.at("format").as_string(), "mp3");
  // The connection is looked at once it has ended, when its frames are complete.
  ASSERT_TRUE(relay.speech().wait_for_end(0, 10s));
  const auto seen = relay.speech().connection(0);
  EXPECT_EQ(seen.target, "/ws/tts");
  EXPECT_EQ(seen.header("authorization"), "Bearer lease-tts-proof");
  ASSERT_FALSE(seen.frames.empty());
  // The line was queued with the language "es"; the relay must be asked for "es-ES".
  EXPECT_NE(seen.frames[0].payload.find(R"("text":"Hola","languageCode":"es-ES")"),
            std::string::npos)
      << seen.frames[0].payload;
  // The manager stops before the player it hands clips to, and both before the state goes out of
  // scope.
  quillora::testing::run_awaitable(executor, state->tts->stop());
  quillora::testing::run_awaitable(executor, state->player->stop());
}

}  // namespace
}  // namespace quillora::app_shell
