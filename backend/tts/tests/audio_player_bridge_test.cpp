// The audio-player bridge: the messages it sends on the page's channel, the time limit of a play,
// every way a play ends (acknowledged, failed, cancelled by a stop, closed by a later play of the
// same id, timed out, refused by the channel, no channel at all), and re-registration. The waits
// run in virtual time on one thread; the last test runs plays, acknowledgements and stops on
// several threads at once.

#include "backend/tts/audio_player_bridge.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/runtime/clock.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/recording_channel.hpp"

namespace quillora::tts {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

using quillora::testing::recording_channel;

TtsClip clip_of(std::string id, std::size_t size = 0, std::string format = "wav") {
  TtsClip clip{std::move(id), std::move(format), std::vector<std::uint8_t>(size)};
  for (std::size_t i = 0; i < size; ++i)
    clip.bytes[i] = static_cast<std::uint8_t>(i * 7);
  return clip;
}

std::string play_text(const std::string& id, const std::string& bytes = "",
                      const std::string& format = "wav") {
  return R"({"action":"play","id":")" + id + R"(","format":")" + format + R"(","bytes":[)" + bytes +
         "]}";
}

error::AppError failed_with(std::string message) {
  return error::AppError::with_message("tts_playback_failed", "tts", std::move(message), true,
                                       "Recreate the audio player and retry");
}
const error::AppError k_cancelled =
    error::AppError::create("tts_playback_cancelled", "tts", "Audio playback was cancelled", true);
const error::AppError k_closed = error::AppError::create(
    "tts_player_closed", "tts", "The audio playback acknowledgement channel closed", true,
    "Recreate the hidden audio window");
const error::AppError k_timeout = error::AppError::create(
    "tts_playback_timeout", "tts", "Audio playback did not complete before its timeout", true,
    "Recreate the hidden audio window");
const error::AppError k_no_player = error::AppError::create(
    "tts_player_unavailable", "tts", "The audio playback WebView is not registered", true,
    "Recreate the hidden audio window");

// Text form of an outcome, for comparisons that print well.
std::string outcome_text(const std::optional<tts_result<void>>& outcome) {
  if (!outcome)
    return "still waiting";
  if (*outcome)
    return "played";
  return error::debug_string(outcome->error());
}
std::string outcome_text(const error::AppError& error) {
  return error::debug_string(error);
}
std::string played() {
  return "played";
}

TEST(PlayerMessageTest, APlayCarriesTheClipAndAStopIsItsFixedText) {
  struct message_case {
    const char* name;
    TtsClip clip;
    std::string expected;
  };
  const std::vector<message_case> cases{
      {"an empty clip", {"tts_1", "wav", {}}, play_text("tts_1")},
      {"a WAV header's first bytes and the extremes",
       {"tts_2", "wav", {82, 73, 70, 70, 0, 9, 10, 99, 100, 255}},
       play_text("tts_2", "82,73,70,70,0,9,10,99,100,255")},
      {"the format as synthesis named it", {"tts_3", "mp3", {1}}, play_text("tts_3", "1", "mp3")},
      {"a first byte of three digits, then of one",
       {"tts_4", "wav", {255, 0, 7}},
       play_text("tts_4", "255,0,7")},
      {"a first byte of one digit, then of three",
       {"tts_5", "wav", {0, 200}},
       play_text("tts_5", "0,200")},
      {"texts escaped as JSON",
       {"a\"b\\c", "x\ny", {}},
       R"({"action":"play","id":"a\"b\\c","format":"x\ny","bytes":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play_message_json(c.clip), c.expected);
  }
  EXPECT_EQ(k_stop_message_json, R"({"action":"stop"})");
}

TEST(PlayTimeLimitTest, FiveSecondsPlusTheEstimatedPlayTimeOfAtLeastAQuarterSecond) {
  struct limit_case {
    const char* format;
    std::size_t bytes;
    std::chrono::nanoseconds limit;
  };
  const std::vector<limit_case> cases{
      // WAV: 24 kHz mono 16-bit PCM behind its 44-byte header.
      {"wav", 0, 5250ms},
      {"wav", 44, 5250ms},
      {"wav", 45, 5250ms},
      {"wav", 12044, 5250ms},
      // One byte past the quarter second: 12001 / 48000 s, rounded to the nanosecond.
      {"wav", 12045, 5s + 250020833ns},
      {"wav", 24044, 5500ms},
      {"wav", 48044, 6s},
      {"wav", 480044, 15s},
      // Anything else: compressed audio at 2,000 bytes a second, no header taken off.
      {"mp3", 0, 5250ms},
      {"mp3", 500, 5250ms},
      {"mp3", 501, 5s + 250500us},
      {"mp3", 48044, 5s + 24022ms},
      // A 10 s line at 64 kbit/s.
      {"mp3", 80000, 45s},
      {"ogg", 80000, 45s},
      {"WAV", 80000, 45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " of " + std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(play_time_limit(c.bytes, c.format), c.limit);
  }
}

// One thread, virtual time: plays run as tasks on the test's io_context, which the test turns.
class AudioPlayerBridgeTest : public ::testing::Test {
 protected:
  // Every play still waiting ends before the bridge, the clock and the io_context go.
  ~AudioPlayerBridgeTest() override { run(m_bridge->stop()); }

  // A play started as a task; its outcome once it ended.
  struct play_task {
    std::shared_ptr<std::optional<tts_result<void>>> outcome =
        std::make_shared<std::optional<tts_result<void>>>();
  };
  play_task start_play(
      TtsClip clip, still_current current = [] { return true; }) {
    play_task task;
    boost::asio::co_spawn(
        m_io,
        [bridge = m_bridge, clip = std::move(clip), current = std::move(current),
         into = task.outcome]() mutable -> awaitable<void> {
          *into = co_await bridge->play(std::move(clip), std::move(current));
        },
        boost::asio::detached);
    drain();
    return task;
  }
  // Runs `op` to its end on the io_context.
  template <class T>
  T run(awaitable<T> op) {
    auto future = boost::asio::co_spawn(m_io, std::move(op), boost::asio::use_future);
    drain();
    return future.get();
  }
  void drain() {
    m_io.restart();
    while (m_io.poll() > 0) {}
  }
  void advance(std::chrono::nanoseconds by) {
    m_clock->advance(by);
    drain();
  }
  std::size_t pending() { return run(m_bridge->pending_count()); }
  void register_channel(const std::shared_ptr<recording_channel>& channel) {
    run(m_bridge->register_channel(channel));
  }

  boost::asio::io_context m_io;
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<AudioPlayerBridge> m_bridge = std::make_shared<AudioPlayerBridge>(m_clock);
  std::shared_ptr<recording_channel> m_channel = std::make_shared<recording_channel>();
};

TEST_F(AudioPlayerBridgeTest, WithoutAChannelAPlayFailsAtOnceAndAStopSendsNothing) {
  auto play = start_play(clip_of("tts_a", 100));
  EXPECT_EQ(outcome_text(*play.outcome), outcome_text(k_no_player));
  EXPECT_EQ(pending(), 0u);
  run(m_bridge->stop());
  // Registered afterwards, the channel has seen nothing of either.
  register_channel(m_channel);
  EXPECT_TRUE(m_channel->messages().empty());
}

TEST_F(AudioPlayerBridgeTest, TheAcknowledgementDecidesTheOutcome) {
  struct ack_case {
    const char* name;
    std::optional<std::string> error;
    std::string expected;
  };
  const std::vector<ack_case> cases{
      {"no error text", std::nullopt, played()},
      {"an empty error text", std::string(), outcome_text(failed_with(""))},
      {"a page's text, exactly", std::string("EncodingError: Decoding failed \"x\""),
       outcome_text(failed_with("EncodingError: Decoding failed \"x\""))},
  };
  register_channel(m_channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("tts_") + c.name;
    auto play = start_play(clip_of(id, 4));
    ASSERT_FALSE(*play.outcome) << "ended before its acknowledgement";
    EXPECT_EQ(m_channel->messages().back(), play_text(id, "0,7,14,21"));
    EXPECT_EQ(pending(), 1u);
    run(m_bridge->complete(id, c.error));
    EXPECT_EQ(outcome_text(*play.outcome), c.expected);
    EXPECT_EQ(pending(), 0u);
  }
}

TEST_F(AudioPlayerBridgeTest, AcknowledgementsWithNothingWaitingChangeNothing) {
  register_channel(m_channel);
  auto play = start_play(clip_of("tts_kept"));
  run(m_bridge->complete("tts_never_sent", std::nullopt));
  run(m_bridge->complete("tts_never_sent", std::string("broken")));
  EXPECT_FALSE(*play.outcome);
  EXPECT_EQ(pending(), 1u);
  run(m_bridge->complete("tts_kept", std::nullopt));
  // A second acknowledgement of the same clip, now with an error, finds nothing.
  run(m_bridge->complete("tts_kept", std::string("late failure")));
  EXPECT_EQ(outcome_text(*play.outcome), played());
  EXPECT_EQ(pending(), 0u);
}

TEST_F(AudioPlayerBridgeTest, APlayTimesOutAtItsLimitAfterTheSendAndALateAckIsIgnored) {
  struct timeout_case {
    const char* format;
    std::size_t bytes;
  };
  const std::vector<timeout_case> cases{{"wav", 0}, {"wav", 48044}, {"mp3", 48044}, {"mp3", 12}};
  register_channel(m_channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " of " + std::to_string(c.bytes) + " bytes");
    const std::string id = "tts_" + std::string(c.format) + std::to_string(c.bytes);
    // Time that passed before the play must not count.
    advance(3s);
    auto play = start_play(clip_of(id, c.bytes, c.format));
    const auto limit = play_time_limit(c.bytes, c.format);
    advance(limit - 1ns);
    EXPECT_FALSE(*play.outcome) << "ended before its limit";
    advance(1ns);
    EXPECT_EQ(outcome_text(*play.outcome), outcome_text(k_timeout));
    EXPECT_EQ(pending(), 0u);
    run(m_bridge->complete(id, std::nullopt));
    EXPECT_EQ(outcome_text(*play.outcome), outcome_text(k_timeout));
  }
}

TEST_F(AudioPlayerBridgeTest, AnOutcomeDueWithTheDeadlineWins) {
  register_channel(m_channel);
  auto play = start_play(clip_of("tts_tie"));
  // Both are due before the io_context turns again.
  m_clock->advance(play_time_limit(0, "wav"));
  boost::asio::co_spawn(m_io, m_bridge->complete("tts_tie", std::nullopt), boost::asio::detached);
  drain();
  EXPECT_EQ(outcome_text(*play.outcome), played());
  EXPECT_EQ(pending(), 0u);
}

TEST_F(AudioPlayerBridgeTest, AStopSendsItsMessageAndCancelsEveryWaitingPlayAtOnce) {
  register_channel(m_channel);
  auto first = start_play(clip_of("tts_1"));
  auto second = start_play(clip_of("tts_2"));
  ASSERT_EQ(pending(), 2u);
  run(m_bridge->stop());
  EXPECT_EQ(m_channel->messages(), (std::vector<std::string>{play_text("tts_1"), play_text("tts_2"),
                                                             std::string(k_stop_message_json)}));
  // No time passed: the stop ended the waits itself.
  EXPECT_EQ(outcome_text(*first.outcome), outcome_text(k_cancelled));
  EXPECT_EQ(outcome_text(*second.outcome), outcome_text(k_cancelled));
  EXPECT_EQ(pending(), 0u);
  // The page's acknowledgement of a cancelled clip is ignored.
  run(m_bridge->complete("tts_1", std::nullopt));
  EXPECT_EQ(outcome_text(*first.outcome), outcome_text(k_cancelled));
  // A stop whose message the channel refuses still cancels.
  auto third = start_play(clip_of("tts_3"));
  m_channel->refuse_with("the page that made the channel is gone");
  run(m_bridge->stop());
  EXPECT_EQ(outcome_text(*third.outcome), outcome_text(k_cancelled));
}

// The caller's clip went stale (a stop came after its last look): the bridge asks once more where
// it sends, and sends nothing.
TEST_F(AudioPlayerBridgeTest, AClipNoLongerCurrentIsNeitherSentNorAwaited) {
  register_channel(m_channel);
  int asked = 0;
  auto stale = start_play(clip_of("tts_stale", 3), [&asked] {
    ++asked;
    return false;
  });
  EXPECT_EQ(outcome_text(*stale.outcome), outcome_text(k_cancelled));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(m_channel->messages().empty());
  EXPECT_EQ(pending(), 0u);
  // An empty test counts as no longer current.
  auto unanswered = start_play(clip_of("tts_unanswered", 3), still_current());
  EXPECT_EQ(outcome_text(*unanswered.outcome), outcome_text(k_cancelled));
  EXPECT_TRUE(m_channel->messages().empty());
}

TEST_F(AudioPlayerBridgeTest, ALaterPlayOfTheSameIdClosesTheEarlierOne) {
  register_channel(m_channel);
  auto first = start_play(clip_of("tts_same", 1));
  auto second = start_play(clip_of("tts_same", 2));
  EXPECT_EQ(outcome_text(*first.outcome), outcome_text(k_closed));
  EXPECT_EQ(pending(), 1u);
  // The first play's own time limit, which ends later, does not take the second one's entry.
  run(m_bridge->complete("tts_same", std::nullopt));
  EXPECT_EQ(outcome_text(*second.outcome), played());
}

TEST_F(AudioPlayerBridgeTest, ARefusedSendFailsWithTheChannelsTextAndLeavesNothingPending) {
  register_channel(m_channel);
  m_channel->refuse_with("the page that made the channel is gone");
  auto play = start_play(clip_of("tts_refused", 10));
  EXPECT_EQ(outcome_text(*play.outcome),
            outcome_text(error::AppError::with_message("tts_player_send_failed", "tts",
                                                       "the page that made the channel is gone",
                                                       true, "Recreate the hidden audio window")));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(AudioPlayerBridgeTest, ALaterRegistrationTakesTheMessagesAndWaitingPlaysStillComplete) {
  register_channel(m_channel);
  auto waiting = start_play(clip_of("tts_before"));
  auto second_channel = std::make_shared<recording_channel>();
  register_channel(second_channel);
  auto after = start_play(clip_of("tts_after"));
  // The play that waited from before the registration takes an acknowledgement from any page.
  auto earlier = start_play(clip_of("tts_earlier"));
  register_channel(std::make_shared<recording_channel>());
  run(m_bridge->complete("tts_earlier", std::nullopt));
  EXPECT_EQ(outcome_text(*earlier.outcome), played());
  register_channel(second_channel);
  run(m_bridge->stop());
  EXPECT_EQ(m_channel->messages(), std::vector<std::string>{play_text("tts_before")});
  EXPECT_EQ(second_channel->messages(),
            (std::vector<std::string>{play_text("tts_after"), play_text("tts_earlier"),
                                      std::string(k_stop_message_json)}));

  auto again = start_play(clip_of("tts_again"));
  register_channel(std::make_shared<recording_channel>());
  run(m_bridge->complete("tts_again", std::nullopt));
  EXPECT_EQ(outcome_text(*again.outcome), played());
  EXPECT_EQ(outcome_text(*waiting.outcome), outcome_text(k_cancelled));
  EXPECT_EQ(outcome_text(*after.outcome), outcome_text(k_cancelled));
}

// Several threads: plays from their own tasks, a page that answers each play from another
// thread, and stops coming in between. Every play ends, and nothing stays pending.
TEST(AudioPlayerBridgeThreadsTest, PlaysAcknowledgementsAndStopsRaceWithoutLoss) {
  quillora::testing::io_thread_pool pool(4);
  auto bridge = std::make_shared<AudioPlayerBridge>(std::make_shared<runtime::real_clock>());
  auto channel = std::make_shared<recording_channel>();
  std::weak_ptr<AudioPlayerBridge> weak = bridge;
  auto executor = pool.executor();
  channel->answer_with([weak, executor](const std::string& message) {
    const auto at = message.find(R"("id":")");
    if (at == std::string::npos)
      return;
    const auto start = at + 6;
    std::string id = message.substr(start, message.find('"', start) - start);
    boost::asio::co_spawn(
        executor,
        [weak, id = std::move(id)]() -> awaitable<void> {
          if (auto live = weak.lock())
            co_await live->complete(id, std::nullopt);
        },
        boost::asio::detached);
  });
  quillora::testing::run_awaitable(pool.executor(), bridge->register_channel(channel));

  constexpr int k_players = 4;
  constexpr int k_clips = 50;
  std::atomic<int> played_count{0};
  std::atomic<int> cancelled_count{0};
  std::atomic<int> other_count{0};
  std::vector<std::future<void>> players;
  for (int p = 0; p < k_players; ++p) {
    players.push_back(quillora::testing::start_awaitable(
        pool.executor(),
        [](std::shared_ptr<AudioPlayerBridge> bridge, int p, std::atomic<int>& ok,
           std::atomic<int>& cancelled, std::atomic<int>& other) -> awaitable<void> {
          for (int i = 0; i < k_clips; ++i) {
            auto outcome = co_await bridge->play(
                clip_of("tts_" + std::to_string(p) + "_" + std::to_string(i), 64),
                [] { return true; });
            if (outcome)
              ++ok;
            else if (outcome.error().code == "tts_playback_cancelled")
              ++cancelled;
            else
              ++other;
          }
        }(bridge, p, played_count, cancelled_count, other_count)));
  }
  auto stopper = quillora::testing::start_awaitable(
      pool.executor(), [](std::shared_ptr<AudioPlayerBridge> bridge) -> awaitable<void> {
        for (int i = 0; i < 20; ++i)
          co_await bridge->stop();
      }(bridge));
  stopper.get();
  for (auto& player : players)
    player.get();
  EXPECT_EQ(played_count + cancelled_count, k_players * k_clips);
  EXPECT_EQ(other_count, 0);
  EXPECT_EQ(quillora::testing::run_awaitable(pool.executor(), bridge->pending_count()), 0u);
}

}  // namespace
}  // namespace quillora::tts
