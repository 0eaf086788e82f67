// Spoken translations through the bridges: cues are routed by their language's normalised code,
// and the audio window is reloaded at the first playback failure of each run of failures, also
// after speech was switched off by two failures and on again.

#include "backend/app_shell/event_bridges.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include "backend/app_shell/tests/event_bridges_fixture.hpp"
#include "backend/tts/manager.hpp"
#include "testing/recording_channel.hpp"

namespace quillora::app_shell {
namespace {

using testing_support::EventBridgeFixture;
using tts::TtsOutputRoute;

stt::SubtitleUpdate line_with_cue(std::string lang, std::string key) {
  stt::SubtitleUpdate update;
  update.id = key;
  update.original_text = "hello";
  update.translated_text = "annyeong";
  update.source_lang = "en";
  update.target_lang = lang;
  update.is_final = true;
  update.tts = stt::TtsCue{"annyeong", std::move(lang), std::move(key)};
  return update;
}

// Muting "Korean" stores the key "ko" (set_tts_route normalises); every spelling of Korean a cue
// may carry then finds that route, and the request keeps the cue's own spelling.
TEST_F(EventBridgeFixture, ACueFindsTheRouteOfItsNormalisedLanguage) {
  state->tts_routes.routes["ko"] = TtsOutputRoute::mute;
  auto [tx, rx] = runtime::broadcast<stt::SttEvent>::create(128);
  keep(runtime::spawn(state->executor, stt_event_bridge_task(app, std::move(rx))));

  struct route_case {
    const char* lang;
    TtsOutputRoute route;
  };
  const std::vector<route_case> cases{
      {"ko-KR", TtsOutputRoute::mute}, {"KO", TtsOutputRoute::mute},
      {" ko ", TtsOutputRoute::mute},  {"Korean", TtsOutputRoute::mute},
      {"ko", TtsOutputRoute::mute},    {"en-US", TtsOutputRoute::speaker},
  };
  std::vector<quillora::testing::fake_tts::cue> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "line-" + std::to_string(i);
    tx.send({stt::SttEvent::Subtitle{line_with_cue(cases[i].lang, key)}});
    expected.push_back({"annyeong", cases[i].lang, key, cases[i].route});
  }
  ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                            [&] { return tts->cues().size() >= cases.size(); }));
  EXPECT_EQ(tts->cues(), expected);
}

// A back end that makes a clip of every request at once.
class instant_backend final : public tts::TtsBackend {
 public:
  boost::asio::awaitable<tts::tts_result<tts::TtsClip>> synthesize(
      const tts::TtsRequest& request) override {
    co_return tts::TtsClip{request.id, "wav", {82, 73, 70, 70}};
  }
  boost::asio::awaitable<void> cancel() override { co_return; }
};

// The real manager over the application's audio-player bridge, whose page fails every clip.
TEST_F(EventBridgeFixture, EachRunOfPlaybackFailuresReloadsTheAudioWindowOnce) {
  auto page = std::make_shared<quillora::testing::recording_channel>();
  std::weak_ptr<tts::AudioPlayerBridge> player = state->player;
  auto executor = state->executor;
  page->answer_with([player, executor](const std::string& message) {
    const auto value = boost::json::parse(message).as_object();
    if (value.at("action").as_string() != "play")
      return;
    boost::asio::co_spawn(
        executor,
        [player, id = std::string(value.at("id").as_string())]() -> boost::asio::awaitable<void> {
          if (auto live = player.lock())
            co_await live->complete(id, std::string("decode failed"));
        },
        boost::asio::detached);
  });
  quillora::testing::run_awaitable(pool.executor(), state->player->register_channel(page));
  auto manager =
      tts::TtsManager::create(state->executor, std::make_shared<instant_backend>(), state->player);
  state->tts = manager;
  keep(spawn_tts_event_bridge(app));

  const auto run = [&](boost::asio::awaitable<void> op) {
    quillora::testing::run_awaitable(pool.executor(), std::move(op));
  };
  const auto reloads = [&] {
    return shell->window(events::k_audio_label)->reloads;
  };
  const auto failed_plays = [&] {
    std::size_t n = 0;
    for (const auto& line : sent())
      n += line.find("tts_playback_failed") != std::string::npos ? 1 : 0;
    return n;
  };
  const auto wait_failures = [&](std::size_t n) {
    ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                              [&] { return failed_plays() >= n; }))
        << failed_plays() << " of " << n << " failures reported";
  };

  run(manager->set_enabled(true));
  run(manager->enqueue_cue("one", "ko", "line-1", TtsOutputRoute::speaker));
  wait_failures(1);
  run(manager->enqueue_cue("two", "ko", "line-2", TtsOutputRoute::speaker));
  wait_failures(2);
  ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10), [&] {
    return !quillora::testing::run_awaitable(pool.executor(), manager->status()).enabled;
  })) << "two failures in a row did not switch speech off";
  EXPECT_EQ(reloads(), 1);

  // The next session switches speech on again; its first failure is a first one.
  run(manager->set_enabled(true));
  run(manager->enqueue_cue("three", "ko", "line-3", TtsOutputRoute::speaker));
  wait_failures(3);
  ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10), [&] {
    return reloads() == 2;
  })) << "the first failure after switching on reloaded nothing";
  EXPECT_TRUE(quillora::testing::run_awaitable(pool.executor(), manager->status()).enabled)
      << "one failure switched speech off";
  run(state->player->stop());
}

}  // namespace
}  // namespace quillora::app_shell
