// The text-to-speech manager over the unavailable back end: the switch, the queue's refusals and
// limit, de-duplication by key, and the events a request produces.

#include "backend/tts/manager.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/clock.hpp"
#include "backend/tts/audio_player_bridge.hpp"
#include "testing/io_thread_pool.hpp"

namespace quillora::tts {
namespace {

// Exercises speech in three layers: the queue called directly, the back end that refuses each
// synthesis, and the manager seen through the events it publishes. The manager fixture subscribes
// while it is being built, before a test acts, so events are read in the order the operations
// caused them. Reading consumes events, so a test has to take those of earlier steps before it
// compares a later one. Because synthesis fails at once, an accepted cue leads to a fixed run of
// events with no audio device involved.
TtsEvent state_event(bool enabled, bool playing, std::uint64_t queued) {
  return TtsEvent{TtsEvent::State{TtsStatus{enabled, playing, queued, {}}}};
}

// Compared as a whole, so a change to the code, wording or flag in the back end fails both its own
// test and the manager's, which expects the error passed on unaltered.
const error::AppError k_unavailable =
    error::AppError::create("tts_endpoint_unavailable", "tts",
                            "TTS is unavailable because RTT_SERVER_URL is not configured", true,
                            "Configure RTT_SERVER_URL or disable translated speech");

TEST(TtsQueueTest, RefusesMuteDisabledAndBlankAndDropsTheOldestWhenFull) {
  TtsQueue queue;
  EXPECT_FALSE(queue.push("hello", "en", TtsOutputRoute::speaker)) << "speech is off";
  queue.enabled = true;
  EXPECT_FALSE(queue.push("hello", "en", TtsOutputRoute::mute));
  // U+3000 is the ideographic space, so blank detection has to go beyond ASCII whitespace.
  EXPECT_FALSE(queue.push(" \t\u3000", "en", TtsOutputRoute::speaker)) << "blank text";
  EXPECT_EQ(queue.size(), 0u);

  ASSERT_TRUE(queue.push("  first  ", "en", TtsOutputRoute::earphone));
  // With "first" this makes eleven pushes, each accepted: a full queue drops its head and does not
  // refuse the newcomer. "cue 1" to "cue 10" remain.
  for (int i = 1; i < 11; ++i)
    ASSERT_TRUE(queue.push("cue " + std::to_string(i), "ko", TtsOutputRoute::speaker));
  EXPECT_EQ(queue.size(), k_tts_queue_limit);
  auto next = queue.pop_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "cue 1") << "the oldest request made room for the eleventh";
  // Four characters of prefix and the 36 of a hyphenated UUID.
  EXPECT_EQ(next->id.size(), 40u);
  EXPECT_TRUE(next->id.starts_with("tts_"));
  // Past the prefix, the version digit follows eight digits, a hyphen, four digits and a hyphen,
  // which puts it at offset 14.
  EXPECT_EQ(next->id[4 + 14], '4') << "a version-4 identifier";
}

TEST(TtsQueueTest, TrimsTheTextItQueues) {
  TtsQueue queue;
  queue.enabled = true;
  ASSERT_TRUE(queue.push("  say this \n", "EN", TtsOutputRoute::speaker));
  auto next = queue.pop_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "say this");
  EXPECT_EQ(next->lang, "EN") << "the language is kept as the cue gave it";
}

TEST(UnavailableTtsBackendTest, EverySynthesisFailsAtOnce) {
  quillora::testing::io_thread_pool pool{1};
  UnavailableTtsBackend backend;
  const TtsRequest request{"tts_x", "hello", "en", TtsOutputRoute::speaker};
  auto clip = quillora::testing::run_awaitable(pool.executor(), backend.synthesize(request));
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error(), k_unavailable);
  quillora::testing::run_awaitable(pool.executor(), backend.cancel());
}

class TtsManagerTest : public ::testing::Test {
 protected:
  // The next `count` events, in order.
  std::vector<TtsEvent> next_events(std::size_t count) {
    // The receiver and the count are parameters, not captures, so the coroutine's own frame holds
    // them and nothing depends on the lifetime of the lambda object.
    return quillora::testing::run_awaitable(
        m_pool.executor(),
        [](runtime::broadcast<TtsEvent>::receiver& rx,
           std::size_t n) -> boost::asio::awaitable<std::vector<TtsEvent>> {
          std::vector<TtsEvent> got;
          while (got.size() < n) {
            auto item = co_await rx.recv();
            // A failed receive ends the wait with a short vector, which the caller's comparison
            // then reports.
            if (!item)
              break;
            got.push_back(std::move(*item));
          }
          co_return got;
        }(m_events, count));
  }

  void run(boost::asio::awaitable<void> op) {
    quillora::testing::run_awaitable(m_pool.executor(), std::move(op));
  }

  // Declared first so that it is destroyed last: the manager and the receiver go while their
  // executor still exists.
  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<TtsManager> m_manager = TtsManager::create(
      m_pool.executor(), std::make_shared<UnavailableTtsBackend>(),
      std::make_shared<AudioPlayerBridge>(std::make_shared<runtime::real_clock>()));
  runtime::broadcast<TtsEvent>::receiver m_events = m_manager->subscribe();
};

TEST_F(TtsManagerTest, ARefusedCueStillPublishesAndLeavesItsKeyUnremembered) {
  run(m_manager->enqueue_cue("hello", "en", "line-1:en:hello", TtsOutputRoute::speaker));
  EXPECT_EQ(next_events(1), std::vector{state_event(false, false, 0)});

  run(m_manager->set_enabled(true));
  EXPECT_EQ(next_events(1), std::vector{state_event(true, false, 0)});
  // The same key is tried again, since the refusal did not remember it.
  run(m_manager->enqueue_cue("hello", "en", "line-1:en:hello", TtsOutputRoute::speaker));
  // The request is queued, leaves the queue to play, fails, and two equal but separate idle states
  // follow; both count towards the five.
  const auto events = next_events(5);
  const std::vector<TtsEvent> expected{
      state_event(true, false, 1),
      state_event(true, true, 0),
      TtsEvent{TtsEvent::Error{k_unavailable, 0, false}},
      state_event(true, false, 0),
      state_event(true, false, 0),
  };
  EXPECT_EQ(events, expected);
}

TEST_F(TtsManagerTest, AQueuedKeyIsIgnoredUntilTheNextStop) {
  run(m_manager->set_enabled(true));
  // Six events come of these two calls: one from switching on and five from the failing cue.
  // Reading them all also lets the request finish, so the key is shown to outlast a failed
  // synthesis.
  run(m_manager->enqueue_cue("hello", "en", "k", TtsOutputRoute::speaker));
  (void)next_events(6);
  // The text differs on purpose: the key alone decides what is a duplicate.
  run(m_manager->enqueue_cue("hello again", "en", "k", TtsOutputRoute::speaker));
  run(m_manager->stop());
  // No event for the ignored cue: the stop's state comes next.
  EXPECT_EQ(next_events(1), std::vector{state_event(true, false, 0)});
  // A queued count of 1 shows the cue was accepted, so the stop forgot the key.
  run(m_manager->enqueue_cue("hello again", "en", "k", TtsOutputRoute::speaker));
  EXPECT_EQ(next_events(1), std::vector{state_event(true, false, 1)});
}

TEST_F(TtsManagerTest, SwitchingOnPublishesOneStateAndSwitchingOffShowsSpeechOff) {
  run(m_manager->set_enabled(true));
  run(m_manager->set_enabled(false));
  // Speech goes off in the step that empties the queue: no state in between shows it still on.
  const std::vector<TtsEvent> expected{state_event(true, false, 0), state_event(false, false, 0)};
  EXPECT_EQ(next_events(2), expected);
  // The status asked for directly has to agree with the last event: off, idle and empty, as a
  // default TtsStatus is.
  auto status = quillora::testing::run_awaitable(m_pool.executor(), m_manager->status());
  EXPECT_EQ(status, TtsStatus{});
}

}  // namespace
}  // namespace quillora::tts
