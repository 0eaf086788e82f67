// The text-to-speech manager's stops: a stop (the command's, or speech switched off) at each place
// a request can be held in the worker's cycle keeps everything from before it from the page and
// reports nothing; the next request is spoken as usual. Also the failure count across an
// automatic switch-off and a switch-on, and two races on real threads: the worker against stops,
// and cues against stops.
//
// The rig runs the real manager and the real audio-player bridge on one thread in virtual time,
// with a back end and a gate in front of the bridge that hold a request where the test wants it.
// The page is the bridge's recording channel; the test acknowledges its clips.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/tts/audio_player_bridge.hpp"
#include "backend/tts/manager.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/recording_channel.hpp"

namespace quillora::tts {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A back end whose syntheses wait until the test lets them through; each clip's bytes are the
// request's text. A cancel ends the waiting syntheses with an error, unless the back end is told
// to ignore cancels (one whose answer was already on its way). Thread-safe.
class gated_backend final : public TtsBackend {
 public:
  enum class on_cancel { fail, ignore };

  explicit gated_backend(on_cancel mode = on_cancel::fail) : m_mode(mode) {}

  // Every synthesis from now on passes at once, and so do the waiting ones.
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_waiters();
  }
  void close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
  }
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
  }
  [[nodiscard]] std::vector<std::string> texts() const {
    std::lock_guard lock(m_mutex);
    return m_texts;
  }

  awaitable<tts_result<TtsClip>> synthesize(const TtsRequest& request) override {
    std::uint64_t start = 0;
    {
      std::lock_guard lock(m_mutex);
      m_texts.push_back(request.text);
      start = m_cancels;
    }
    bool counted = false;
    for (;;) {
      auto registration = m_changed.register_wait();
      {
        std::lock_guard lock(m_mutex);
        const bool cancelled = m_mode == on_cancel::fail && m_cancels != start;
        if (cancelled || m_open) {
          m_waiting -= counted ? 1 : 0;
          if (cancelled)
            co_return error::AppError::create("tts_synthesis_cancelled", "tts",
                                              "TTS synthesis was cancelled", true);
          co_return TtsClip{request.id, "wav",
                            std::vector<std::uint8_t>(request.text.begin(), request.text.end())};
        }
        if (!counted) {
          counted = true;
          ++m_waiting;
        }
      }
      co_await registration.wait();
    }
  }

  awaitable<void> cancel() override {
    {
      std::lock_guard lock(m_mutex);
      ++m_cancels;
    }
    m_changed.notify_waiters();
    co_return;
  }

 private:
  const on_cancel m_mode;
  runtime::notify m_changed;
  mutable std::mutex m_mutex;
  bool m_open = false;               // guarded by m_mutex
  std::uint64_t m_cancels = 0;       // guarded by m_mutex
  std::size_t m_waiting = 0;         // guarded by m_mutex
  std::vector<std::string> m_texts;  // guarded by m_mutex
};

// Stands before the bridge: while closed, a play waits here, after the manager's last look at its
// request and before the bridge sends anything. Thread-safe.
class gated_player final : public TtsPlayer {
 public:
  explicit gated_player(std::shared_ptr<TtsPlayer> inner) : m_inner(std::move(inner)) {}

  void close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
  }
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_waiters();
  }
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
  }

  awaitable<tts_result<void>> play(TtsClip clip, still_current current) override {
    bool counted = false;
    for (;;) {
      auto registration = m_changed.register_wait();
      {
        std::lock_guard lock(m_mutex);
        if (m_open) {
          m_waiting -= counted ? 1 : 0;
          break;
        }
        if (!counted) {
          counted = true;
          ++m_waiting;
        }
      }
      co_await registration.wait();
    }
    co_return co_await m_inner->play(std::move(clip), std::move(current));
  }

  awaitable<void> stop() override { co_await m_inner->stop(); }

 private:
  std::shared_ptr<TtsPlayer> m_inner;
  runtime::notify m_changed;
  mutable std::mutex m_mutex;
  bool m_open = true;         // guarded by m_mutex
  std::size_t m_waiting = 0;  // guarded by m_mutex
};

TtsEvent speech_state(bool enabled, bool playing, std::uint64_t queued) {
  return TtsEvent{TtsEvent::State{TtsStatus{enabled, playing, queued, {}}}};
}

TtsEvent playback_failure(std::string text, std::uint64_t in_a_row) {
  return TtsEvent{
      TtsEvent::Error{error::AppError::with_message("tts_playback_failed", "tts", std::move(text),
                                                    true, "Recreate the audio player and retry"),
                      in_a_row, true}};
}

// An event in a form that prints: "state on|off idle|playing <queue length>", or "error <code>
// <message> <failures in a row> playback|synthesis".
std::string describe(const TtsEvent& event) {
  if (const auto* state = std::get_if<TtsEvent::State>(&event.value)) {
    return std::string("state ") + (state->status.enabled ? "on " : "off ") +
           (state->status.is_playing ? "playing " : "idle ") +
           std::to_string(state->status.queue_length);
  }
  const auto& failure = std::get<TtsEvent::Error>(event.value);
  return "error " + failure.error.code + " " + failure.error.message + " " +
         std::to_string(failure.consecutive_playback_failures) +
         (failure.playback_failure ? " playback" : " synthesis");
}
std::vector<std::string> describe(const std::vector<TtsEvent>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& event : events)
    out.push_back(describe(event));
  return out;
}

// What the page was sent, one entry a message: "play <text>" (the clip's bytes are its text) or
// "stop".
std::vector<std::string> page_view(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    const auto value = boost::json::parse(message).as_object();
    if (value.at("action").as_string() == "stop") {
      out.emplace_back("stop");
      continue;
    }
    std::string text;
    for (const auto& byte : value.at("bytes").as_array())
      text.push_back(static_cast<char>(byte.as_int64()));
    out.push_back("play " + text);
  }
  return out;
}

// The id of the last clip the page was sent.
std::string last_clip_id(const std::vector<std::string>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto value = boost::json::parse(*it).as_object();
    if (value.at("action").as_string() == "play")
      return std::string(value.at("id").as_string());
  }
  return {};
}

// One thread, virtual time: the manager's tasks run on the rig's io_context, which the test turns
// until nothing is left to run.
class speech_rig {
 public:
  explicit speech_rig(gated_backend::on_cancel mode = gated_backend::on_cancel::fail)
      : m_backend(std::make_shared<gated_backend>(mode)) {
    run(m_bridge->register_channel(m_page));
    m_collector = runtime::spawn(m_io.get_executor(), collect(m_manager->subscribe(), m_events));
    drain();
  }
  ~speech_rig() {
    m_backend->open();
    m_player->open();
    run(m_bridge->stop());
    m_collector.abort();
    drain();
  }
  speech_rig(const speech_rig&) = delete;
  speech_rig& operator=(const speech_rig&) = delete;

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
  void cue(const std::string& text, const std::string& key) {
    run(m_manager->enqueue_cue(text, "en", key, TtsOutputRoute::speaker));
  }
  // The page's acknowledgement of the clip it was sent last.
  void acknowledge(std::optional<std::string> failure = std::nullopt) {
    run(m_bridge->complete(last_clip_id(m_page->messages()), std::move(failure)));
  }
  [[nodiscard]] std::vector<std::string> page() const { return page_view(m_page->messages()); }
  // The events published from `from` on.
  [[nodiscard]] std::vector<TtsEvent> events(std::size_t from = 0) const {
    return {m_events->begin() + static_cast<std::ptrdiff_t>(from), m_events->end()};
  }
  [[nodiscard]] std::size_t event_count() const { return m_events->size(); }

  TtsManager& manager() { return *m_manager; }
  gated_backend& backend() { return *m_backend; }
  gated_player& player() { return *m_player; }
  AudioPlayerBridge& bridge() { return *m_bridge; }

 private:
  static awaitable<void> collect(runtime::broadcast<TtsEvent>::receiver rx,
                                 std::shared_ptr<std::vector<TtsEvent>> into) {
    for (;;) {
      auto item = co_await rx.recv();
      if (item)
        into->push_back(std::move(*item));
      else if (item.error().is_closed())
        co_return;
    }
  }

  boost::asio::io_context m_io;
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<quillora::testing::recording_channel> m_page =
      std::make_shared<quillora::testing::recording_channel>();
  std::shared_ptr<AudioPlayerBridge> m_bridge = std::make_shared<AudioPlayerBridge>(m_clock);
  std::shared_ptr<gated_backend> m_backend;
  std::shared_ptr<gated_player> m_player = std::make_shared<gated_player>(m_bridge);
  std::shared_ptr<TtsManager> m_manager =
      TtsManager::create(m_io.get_executor(), m_backend, m_player);
  std::shared_ptr<std::vector<TtsEvent>> m_events = std::make_shared<std::vector<TtsEvent>>();
  runtime::join_handle<void> m_collector;
};

// Where the first request is held when the stop comes.
enum class hold_point {
  in_synthesis,                // the back end works on it and gives up at the cancel
  clip_after_the_stop,         // the back end's clip arrives after the stop all the same
  between_synthesis_and_play,  // the clip has passed the manager's look, not yet the bridge
  in_play,                     // the page has it and has not acknowledged it
};

struct stop_case {
  const char* name;
  hold_point point;
  bool switch_off;  // set_enabled(false) rather than the stop command
};

TEST(TtsManagerStopTest, NothingFromBeforeAStopReachesThePageAndTheNextRequestIsSpoken) {
  const std::vector<stop_case> cases{
      {"tts_stop in synthesis", hold_point::in_synthesis, false},
      {"tts_stop with the clip after it", hold_point::clip_after_the_stop, false},
      {"tts_stop between synthesis and play", hold_point::between_synthesis_and_play, false},
      {"tts_stop in play", hold_point::in_play, false},
      {"switch-off in synthesis", hold_point::in_synthesis, true},
      {"switch-off with the clip after it", hold_point::clip_after_the_stop, true},
      {"switch-off between synthesis and play", hold_point::between_synthesis_and_play, true},
      {"switch-off in play", hold_point::in_play, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speech_rig rig(c.point == hold_point::clip_after_the_stop ? gated_backend::on_cancel::ignore
                                                              : gated_backend::on_cancel::fail);
    rig.run(rig.manager().set_enabled(true));
    switch (c.point) {
      case hold_point::in_synthesis:
      case hold_point::clip_after_the_stop:
        rig.cue("before", "line-1");
        ASSERT_EQ(rig.backend().waiting(), 1u);
        break;
      case hold_point::between_synthesis_and_play:
        rig.backend().open();
        rig.player().close();
        rig.cue("before", "line-1");
        ASSERT_EQ(rig.player().waiting(), 1u);
        break;
      case hold_point::in_play:
        rig.backend().open();
        rig.cue("before", "line-1");
        ASSERT_EQ(rig.page(), std::vector<std::string>{"play before"});
        break;
    }
    const auto stop_at = rig.event_count();
    if (c.switch_off)
      rig.run(rig.manager().set_enabled(false));
    else
      rig.run(rig.manager().stop());
    // Whatever held the request lets it go now.
    rig.backend().open();
    rig.player().open();
    rig.drain();

    const std::vector<std::string> before_stop =
        c.point == hold_point::in_play ? std::vector<std::string>{"play before", "stop"}
                                       : std::vector<std::string>{"stop"};
    EXPECT_EQ(rig.page(), before_stop);
    // Only states, each one as the stop left things: nothing reported, nothing counted.
    const auto after = rig.events(stop_at);
    ASSERT_FALSE(after.empty());
    for (const auto& event : after)
      EXPECT_EQ(describe(event), describe(speech_state(!c.switch_off, false, 0)));

    // The stop forgot the key: the same line is spoken again once it comes back.
    if (c.switch_off)
      rig.run(rig.manager().set_enabled(true));
    rig.cue("after", "line-1");
    auto expected = before_stop;
    expected.emplace_back("play after");
    EXPECT_EQ(rig.page(), expected);
    rig.acknowledge();
    EXPECT_EQ(rig.run(rig.manager().status()), (TtsStatus{true, false, 0, {}}));
    EXPECT_EQ(rig.run(rig.bridge().pending_count()), 0u);
  }
}

// Two failures in a row switch speech off; switching it on again starts the count afresh, so the
// next session's first failure is a first one (the application core reloads the audio window for
// it) rather than a third that would switch speech off at once.
TEST(TtsManagerStopTest, SwitchingOnAfterTheAutomaticSwitchOffStartsTheFailureCountAgain) {
  speech_rig rig;
  rig.backend().open();
  rig.run(rig.manager().set_enabled(true));
  rig.cue("one", "line-1");
  rig.acknowledge("decode failed");
  rig.cue("two", "line-2");
  rig.acknowledge("decode failed");
  rig.cue("refused while off", "line-3");
  rig.run(rig.manager().set_enabled(true));
  rig.cue("three", "line-4");
  rig.acknowledge("decode failed");
  rig.cue("four", "line-5");
  rig.acknowledge();

  const std::vector<TtsEvent> expected{
      speech_state(true, false, 0),
      // one: the first failure in a row
      speech_state(true, false, 1),
      speech_state(true, true, 0),
      playback_failure("decode failed", 1),
      speech_state(true, false, 0),
      speech_state(true, false, 0),
      // two: the second, and speech goes off
      speech_state(true, false, 1),
      speech_state(true, true, 0),
      playback_failure("decode failed", 2),
      speech_state(false, false, 0),
      speech_state(false, false, 0),
      speech_state(false, false, 0),
      // refused while off
      speech_state(false, false, 0),
      // switched on again
      speech_state(true, false, 0),
      // three: a first failure again
      speech_state(true, false, 1),
      speech_state(true, true, 0),
      playback_failure("decode failed", 1),
      speech_state(true, false, 0),
      speech_state(true, false, 0),
      // four: spoken
      speech_state(true, false, 1),
      speech_state(true, true, 0),
      speech_state(true, false, 0),
      speech_state(true, false, 0),
  };
  EXPECT_EQ(describe(rig.events()), describe(expected));
  EXPECT_EQ(rig.page(),
            (std::vector<std::string>{"play one", "play two", "stop", "play three", "play four"}));
}

// The races on real threads. The page acknowledges every clip as soon as it is sent; a cue whose
// text is unique to the round comes after each stop, so that its play shows the worker has dealt
// with everything queued before it.
class TtsManagerRaceTest : public ::testing::Test {
 protected:
  TtsManagerRaceTest() {
    m_backend->open();
    std::weak_ptr<AudioPlayerBridge> weak = m_bridge;
    auto executor = m_pool.executor();
    m_page->answer_with([weak, executor](const std::string& message) {
      const auto value = boost::json::parse(message).as_object();
      if (value.at("action").as_string() != "play")
        return;
      boost::asio::co_spawn(
          executor,
          [weak, id = std::string(value.at("id").as_string())]() -> awaitable<void> {
            if (auto bridge = weak.lock())
              co_await bridge->complete(id, std::nullopt);
          },
          boost::asio::detached);
    });
    run(m_bridge->register_channel(m_page));
    run(m_manager->set_enabled(true));
  }
  ~TtsManagerRaceTest() override { run(m_bridge->stop()); }

  template <class T>
  T run(awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op));
  }
  // Queues a cue of its own and waits until the page was sent its clip.
  void settle(const std::string& text) {
    run(m_manager->enqueue_cue(text, "en", text, TtsOutputRoute::speaker));
    ASSERT_TRUE(quillora::testing::poll_until(
        10s,
        [&] {
          const auto page = page_view(m_page->messages());
          return !page.empty() && page.back() == "play " + text;
        },
        1ms))
        << text << " was not spoken";
  }

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<quillora::testing::recording_channel> m_page =
      std::make_shared<quillora::testing::recording_channel>();
  std::shared_ptr<AudioPlayerBridge> m_bridge = std::make_shared<AudioPlayerBridge>(m_clock);
  std::shared_ptr<gated_backend> m_backend = std::make_shared<gated_backend>();
  std::shared_ptr<TtsManager> m_manager =
      TtsManager::create(m_pool.executor(), m_backend, m_bridge);
};

// A stop while the worker takes a request out: the request is either cleared or played before
// the stop message, never after it.
TEST_F(TtsManagerRaceTest, AStopRacingTheWorkerNeverLetsAnOlderClipFollowIt) {
  constexpr int k_rounds = 200;
  for (int round = 0; round < k_rounds; ++round) {
    const std::string text = "round " + std::to_string(round);
    run(m_manager->enqueue_cue(text, "en", text, TtsOutputRoute::speaker));
    run(m_manager->stop());
    const auto stop_at = m_page->messages().size();
    settle("settled " + std::to_string(round));
    const auto page = page_view(m_page->messages());
    for (std::size_t i = stop_at; i < page.size(); ++i)
      ASSERT_NE(page[i], "play " + text) << "a clip from before the stop came after it";
  }
}

// A cue and a stop at the same moment: the line is either spoken or, its key forgotten, spoken
// when it comes again; a stop never leaves its key remembered with its request gone.
TEST_F(TtsManagerRaceTest, ACueRacingAStopIsNeverLostForGood) {
  constexpr int k_rounds = 200;
  for (int round = 0; round < k_rounds; ++round) {
    const std::string text = "line " + std::to_string(round);
    auto cue = quillora::testing::start_awaitable(
        m_pool.executor(), m_manager->enqueue_cue(text, "en", text, TtsOutputRoute::speaker));
    auto stop = quillora::testing::start_awaitable(m_pool.executor(), m_manager->stop());
    cue.get();
    stop.get();
    run(m_manager->enqueue_cue(text, "en", text, TtsOutputRoute::speaker));
    settle("settled " + std::to_string(round));
    const auto page = page_view(m_page->messages());
    ASSERT_NE(std::find(page.begin(), page.end(), "play " + text), page.end())
        << text << " was never spoken";
  }
}

}  // namespace
}  // namespace quillora::tts
