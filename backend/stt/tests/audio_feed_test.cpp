#include "backend/stt/audio_feed.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/audio/audio_mixer.hpp"
#include "backend/audio/router.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/stt/stt_errors.hpp"
#include "testing/manager_fixture.hpp"

namespace quillora::stt::testing_support {
namespace {

using audio::InputKind;

constexpr std::size_t k_feed_chunk_samples = 160;  // 10 ms at 16 kHz

std::vector<std::uint8_t> feed_chunk(std::int16_t value) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < k_feed_chunk_samples; ++i) {
    const auto v = static_cast<std::uint16_t>(value);
    bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

// The value of a frame that holds one value throughout; -1 for a frame that does not.
int frame_value(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 2)
    return -1;
  const auto first =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[0] | (frame[1] << 8)));
  for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
    if (frame[i] != frame[0] || frame[i + 1] != frame[1])
      return -1;
  }
  return first;
}

// A transport whose writer has ended while the manager still counts it as connected: every send
// is refused. Everything else is the scripted fake's.
class refusing_transport final : public SttTransport {
 public:
  explicit refusing_transport(std::shared_ptr<fake_transport> inner) : m_inner(std::move(inner)) {}
  boost::asio::awaitable<boost::system::result<void, error::AppError>> send_audio(
      std::vector<std::uint8_t>) override {
    co_return stt_not_connected();
  }
  boost::asio::awaitable<boost::system::result<void, error::AppError>> finalize() override {
    return m_inner->finalize();
  }
  boost::asio::awaitable<boost::system::result<void, error::AppError>> keepalive() override {
    return m_inner->keepalive();
  }
  boost::asio::awaitable<boost::system::result<void, error::AppError>> close() override {
    return m_inner->close();
  }
  boost::asio::awaitable<std::optional<SttTransportEvent>> next_event() override {
    return m_inner->next_event();
  }

 private:
  std::shared_ptr<fake_transport> m_inner;
};

// Whether the task ended by its abort.
boost::asio::awaitable<bool> ended_cancelled(runtime::join_handle<void>& task) {
  co_return (co_await task.join()).cancelled();
}

class AudioFeedTest : public ManagerFixture {
 protected:
  std::future<void> start_feed() { return start(audio_router_task(m_router, m_manager)); }

  void end_feed(std::future<void>& feed) {
    m_router.close();
    ASSERT_EQ(feed.wait_for(k_settle_limit), std::future_status::ready) << "the feed did not end";
    feed.get();
  }

  void wait_for_frames(const fake_transport& transport, std::size_t count) {
    ASSERT_TRUE(quillora::testing::poll_until(
        k_settle_limit, [&] { return transport.audio().size() >= count; }, 1ms))
        << transport.audio().size() << " frames, not " << count;
  }

  void push(InputKind source, std::int16_t value) {
    m_router.push(source, 16000, feed_chunk(value));
  }

  audio::AudioRouter m_router{128};
};

TEST_F(AudioFeedTest, WhileConnectingNothingIsSentAndTheRouterIsDrained) {
  ASSERT_TRUE(keyed_start());
  auto feed = start_feed();
  for (std::int16_t v = 1; v <= 3; ++v)
    push(InputKind::microphone, v);
  end_feed(feed);  // ends only once the three chunks are taken

  auto transport = connect(16000);
  m_router.reset();
  feed = start_feed();
  push(InputKind::microphone, 4);
  wait_for_frames(*transport, 1);
  end_feed(feed);
  const auto frames = transport->audio();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frame_value(frames[0]), 4);
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection connected"}));
}

TEST_F(AudioFeedTest, AfterCloseTheQueuedChunksAreSentAndTheTaskEnds) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  for (std::int16_t v = 1; v <= 5; ++v)
    push(InputKind::system, v);
  m_router.close();
  auto feed = start_feed();
  ASSERT_EQ(feed.wait_for(k_settle_limit), std::future_status::ready);
  const auto frames = transport->audio();
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frame_value(frames[i]), static_cast<int>(i + 1));
}

TEST_F(AudioFeedTest, AfterCloseWithNothingQueuedTheTaskEndsAtOnce) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  auto feed = start_feed();
  end_feed(feed);

  // Also while it waits on the timer for held audio: what it holds still goes out.
  const auto sleepers = m_clock->sleeper_count();
  m_router.reset();
  feed = start_feed();
  push(InputKind::microphone, 1);
  wait_for_frames(*transport, 1);
  m_clock->advance(10ms);
  push(InputKind::system, 10);
  wait_for_sleepers(sleepers + 1);
  end_feed(feed);
  const auto frames = transport->audio();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frame_value(frames[1]), 10);
}

TEST_F(AudioFeedTest, RefusedSendsArePublishedOneErrorPerChunk) {
  ASSERT_TRUE(keyed_start());
  auto pending = start(m_manager->ensure_connected(16000));
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  m_connector->resolve(0, std::make_shared<refusing_transport>(new_transport()));
  ASSERT_EQ(pending.wait_for(k_settle_limit), std::future_status::ready);
  ASSERT_TRUE(pending.get());

  for (std::int16_t v = 1; v <= 3; ++v)
    push(InputKind::microphone, v);
  m_router.close();
  auto feed = start_feed();
  ASSERT_EQ(feed.wait_for(k_settle_limit), std::future_status::ready);
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection connected",
                                               "error stt_not_connected", "error stt_not_connected",
                                               "error stt_not_connected"}));

  // Once the connection is no longer up, chunks are dropped without a word.
  (void)run(stt_stop_task(m_manager));
  (void)drain();
  m_router.reset();
  push(InputKind::microphone, 4);
  m_router.close();
  feed = start_feed();
  ASSERT_EQ(feed.wait_for(k_settle_limit), std::future_status::ready);
  EXPECT_EQ(drain(), std::vector<std::string>{});
}

// Both inputs for one second of virtual time: the provider hears one stream of sums, one second
// long, not the two inputs' chunks one after the other. When the system input then stops, the
// microphone's held chunk leaves on the feed's timer, without another chunk to wake it.
TEST_F(AudioFeedTest, TwoSourcesReachTheProviderMixedAtOneSecondPerSecond) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  const auto sleepers = m_clock->sleeper_count();
  auto feed = start_feed();

  push(InputKind::microphone, 1);
  wait_for_frames(*transport, 1);
  constexpr std::size_t k_ticks = 100;
  for (std::size_t tick = 2; tick <= k_ticks; ++tick) {
    m_clock->advance(10ms);
    push(InputKind::system, 100);
    ASSERT_NO_FATAL_FAILURE(
        wait_for_sleepers(sleepers + 1));  // held until the microphone covers the same moment
    push(InputKind::microphone, static_cast<std::int16_t>(tick));
    ASSERT_NO_FATAL_FAILURE(wait_for_frames(*transport, tick));
  }
  auto frames = transport->audio();
  std::size_t samples = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    samples += frames[i].size() / 2;
    EXPECT_EQ(frame_value(frames[i]), i == 0 ? 1 : static_cast<int>(i + 1 + 100)) << "frame " << i;
  }
  EXPECT_NEAR(static_cast<double>(samples), 16000.0, 160.0) << "one second of audio";

  m_clock->advance(10ms);
  push(InputKind::microphone, 7);
  wait_for_sleepers(sleepers + 1);
  m_clock->advance(audio::audio_mixer::k_hold);
  wait_for_frames(*transport, k_ticks + 1);
  EXPECT_EQ(frame_value(transport->audio().back()), 7);
  end_feed(feed);
}

// The session runtime aborts a feed it replaces or cannot drain. An abort that lands while the
// feed waits on its timer for held audio cancels both halves of that wait; the task must end,
// not take it for the timer having fired and wait again.
TEST_F(AudioFeedTest, AnAbortDuringTheTimedWaitEndsTheTask) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  const auto sleepers = m_clock->sleeper_count();
  auto feed = runtime::spawn(m_pool.executor(), audio_router_task(m_router, m_manager));
  push(InputKind::microphone, 1);
  wait_for_frames(*transport, 1);
  m_clock->advance(10ms);
  push(InputKind::system, 10);
  ASSERT_NO_FATAL_FAILURE(wait_for_sleepers(sleepers + 1));  // held, the timer armed

  feed.abort();
  auto ended = start(ended_cancelled(feed));
  ASSERT_EQ(ended.wait_for(k_settle_limit), std::future_status::ready) << "the feed went on";
  EXPECT_TRUE(ended.get());
}

}  // namespace
}  // namespace quillora::stt::testing_support
