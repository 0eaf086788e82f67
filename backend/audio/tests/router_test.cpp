#include "backend/audio/router.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace quillora::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<std::uint8_t> tagged(std::uint32_t tag) {
  return {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
          static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 24)};
}

std::uint32_t tag_of(const RoutedChunk& c) {
  return c.bytes[0] | (c.bytes[1] << 8) | (c.bytes[2] << 16) | (std::uint32_t(c.bytes[3]) << 24);
}

// Drives recv() on an io_context polled from the test thread, so "waits" and "wakes" are
// observed deterministically: a recv that has not finished after a poll is waiting.
class consumer {
 public:
  explicit consumer(AudioRouter router) : m_router(std::move(router)) {}

  void begin() { m_pending = asio::co_spawn(m_io, m_router.recv(), asio::use_future); }

  void begin_cancellable(asio::cancellation_signal& signal) {
    m_pending = asio::co_spawn(m_io, m_router.recv(),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  }

  void poll() {
    m_io.restart();
    m_io.poll();
  }

  bool ready() { return m_pending.wait_for(0s) == std::future_status::ready; }

  std::optional<RoutedChunk> take() { return m_pending.get(); }

  // One recv that must finish without waiting.
  std::optional<RoutedChunk> recv_now() {
    begin();
    poll();
    EXPECT_TRUE(ready()) << "recv waited";
    return ready() ? take() : std::nullopt;
  }

  std::vector<std::uint32_t> drain_tags() {
    std::vector<std::uint32_t> tags;
    while (auto c = recv_now()) {
      tags.push_back(tag_of(*c));
    }
    return tags;
  }

 private:
  AudioRouter m_router;
  asio::io_context m_io;
  std::future<std::optional<RoutedChunk>> m_pending;
};

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (auto i = from; i <= to; ++i) {
    v.push_back(i);
  }
  return v;
}

TEST(AudioRouterTest, FullQueueDropsTheOldestChunk) {
  struct drop_case {
    std::size_t capacity;
    std::uint32_t pushes;
    std::vector<std::uint32_t> kept;
  };
  const std::vector<drop_case> cases = {{128, 129, range(2, 129)},
                                        {1, 50, {50}},
                                        {1, 1, {1}},
                                        {4, 3, {1, 2, 3}},
                                        {3, 10, {8, 9, 10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    AudioRouter router(c.capacity);
    for (std::uint32_t i = 1; i <= c.pushes; ++i) {
      router.push(InputKind::microphone, 16000, tagged(i));
    }
    router.close();
    consumer feed(router);
    EXPECT_EQ(feed.drain_tags(), c.kept);
  }
}

TEST(AudioRouterTest, RecvWaitsOnAnEmptyOpenRouterUntilAPush) {
  AudioRouter router(128);
  consumer feed(router);
  feed.begin();
  feed.poll();
  EXPECT_FALSE(feed.ready());
  // Pushed from a capture thread.
  std::thread([router]() mutable { router.push(InputKind::system, 16000, {1, 2, 3, 4}); }).join();
  feed.poll();
  ASSERT_TRUE(feed.ready());
  const auto chunk = feed.take();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(chunk->sample_rate, 16000u);
  EXPECT_EQ(chunk->source, InputKind::system);
}

TEST(AudioRouterTest, PushWithoutAWaitingConsumerIsFoundAtOnce) {
  AudioRouter router(8);
  AudioRouter copy = router;  // copies share the queue
  copy.push(InputKind::microphone, 48000, tagged(7));
  consumer feed(router);
  const auto chunk = feed.recv_now();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(tag_of(*chunk), 7u);
  EXPECT_EQ(chunk->sample_rate, 48000u);
  EXPECT_EQ(chunk->source, InputKind::microphone);
  // The permit of that push was used up: the next recv waits.
  feed.begin();
  feed.poll();
  EXPECT_FALSE(feed.ready());
  router.close();
  feed.poll();
  ASSERT_TRUE(feed.ready());
  EXPECT_FALSE(feed.take());
}

TEST(AudioRouterTest, CloseHandsOutWhatIsQueuedThenReportsTheEnd) {
  AudioRouter router(128);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    router.push(InputKind::microphone, 16000, tagged(i));
  }
  router.close();
  router.push(InputKind::system, 16000, tagged(4));  // accepted after close, too
  consumer feed(router);
  EXPECT_EQ(feed.drain_tags(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_FALSE(feed.recv_now());  // still the end, at once
}

// try_recv takes from the same queue as recv, in order, and never waits: nothing on an empty
// router whether open or closed, and what was queued before a close is still handed out.
TEST(AudioRouterTest, TryRecvTakesInOrderAndNeverWaits) {
  AudioRouter router(2);
  EXPECT_FALSE(router.try_recv());
  for (std::uint32_t i = 1; i <= 3; ++i) {
    router.push(InputKind::microphone, 16000, tagged(i));  // 1 is dropped: room for two
  }
  auto first = router.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(tag_of(*first), 2u);
  router.close();
  consumer feed(router);
  EXPECT_EQ(feed.drain_tags(), (std::vector<std::uint32_t>{3}));
  EXPECT_FALSE(router.try_recv());
  router.push(InputKind::system, 16000, tagged(4));
  auto late = router.try_recv();
  ASSERT_TRUE(late);
  EXPECT_EQ(tag_of(*late), 4u);
  EXPECT_EQ(late->source, InputKind::system);
}

TEST(AudioRouterTest, CloseWakesAWaitingConsumer) {
  AudioRouter router(16);
  consumer feed(router);
  feed.begin();
  feed.poll();
  ASSERT_FALSE(feed.ready());
  std::thread([router]() mutable { router.close(); }).join();
  feed.poll();
  ASSERT_TRUE(feed.ready());
  EXPECT_FALSE(feed.take());
}

TEST(AudioRouterTest, ResetReleasesTheQueueAndReopens) {
  AudioRouter router(16);
  router.push(InputKind::microphone, 16000, tagged(1));
  router.push(InputKind::microphone, 16000, tagged(2));
  router.close();
  router.reset();
  consumer feed(router);
  feed.begin();
  feed.poll();
  EXPECT_FALSE(feed.ready()) << "reset must give an open, empty router";
  router.push(InputKind::system, 16000, tagged(3));
  feed.poll();
  ASSERT_TRUE(feed.ready());
  EXPECT_EQ(tag_of(*feed.take()), 3u);
  // Reset on an open router is harmless, closing twice too.
  router.reset();
  router.close();
  router.close();
  EXPECT_FALSE(feed.recv_now());
}

TEST(AudioRouterTest, CancelledRecvTakesNothingAndLosesNoWakeUp) {
  AudioRouter router(16);
  consumer feed(router);
  asio::cancellation_signal signal;
  feed.begin_cancellable(signal);
  feed.poll();
  ASSERT_FALSE(feed.ready());
  signal.emit(asio::cancellation_type::terminal);
  feed.poll();
  ASSERT_TRUE(feed.ready());
  EXPECT_THROW(feed.take(), boost::system::system_error);
  router.push(InputKind::microphone, 16000, tagged(9));
  const auto chunk = feed.recv_now();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(tag_of(*chunk), 9u);
}

// What one recv_or_wake() gave: "woken", "end", or the chunk's tag.
std::string describe(const router_wake& got) {
  if (got.woken) {
    return "woken";
  }
  return got.chunk ? std::to_string(tag_of(*got.chunk)) : "end";
}

// Runs recv_or_wake() on an io_context polled from the test thread: its result, or "waits".
class wake_consumer {
 public:
  explicit wake_consumer(AudioRouter router) : m_router(std::move(router)) {}
  // A call still waiting holds the router's state, which holds it: closing ends it.
  ~wake_consumer() {
    m_router.close();
    poll();
  }

  void begin(asio::cancellation_signal* signal = nullptr) {
    m_pending = signal
                    ? asio::co_spawn(m_io, m_router.recv_or_wake(),
                                     asio::bind_cancellation_slot(signal->slot(), asio::use_future))
                    : asio::co_spawn(m_io, m_router.recv_or_wake(), asio::use_future);
    poll();
  }

  void poll() {
    m_io.restart();
    m_io.poll();
  }

  std::string result() {
    if (m_pending.wait_for(0s) != std::future_status::ready) {
      return "waits";
    }
    return describe(m_pending.get());
  }

  // One recv_or_wake from start to its result (or "waits").
  std::string next() {
    begin();
    return result();
  }

 private:
  AudioRouter m_router;
  asio::io_context m_io;
  std::future<router_wake> m_pending;
};

// A pending wake-up comes before the chunks queued with it and is consumed once, however often
// it was set; plain recv() and try_recv() neither report nor consume it; once the router is
// closed and drained only the end counts; reset drops it.
TEST(AudioRouterTest, RecvOrWakeReportsAWakeUpOnceBeforeTheQueuedChunks) {
  enum class step { push, wake, close, reset, try_recv };
  struct wake_case {
    const char* name;
    std::vector<step> before;
    std::vector<std::string> then;  // what the following recv_or_wake() calls give
  };
  const std::vector<wake_case> cases = {
      {"a wake-up alone", {step::wake}, {"woken", "waits"}},
      {"wake-ups do not add up", {step::wake, step::wake}, {"woken", "waits"}},
      {"before the chunks queued with it",
       {step::push, step::wake, step::push},
       {"woken", "1", "2", "waits"}},
      {"try_recv leaves it pending", {step::push, step::wake, step::try_recv}, {"woken", "waits"}},
      {"closed: still before the queued chunks",
       {step::push, step::wake, step::close},
       {"woken", "1", "end", "end"}},
      {"closed and drained: only the end", {step::wake, step::close}, {"end", "end"}},
      {"reset drops it", {step::push, step::wake, step::reset}, {"waits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRouter router(8);
    std::uint32_t tag = 0;
    for (const step s : c.before) {
      switch (s) {
        case step::push:
          router.push(InputKind::microphone, 16000, tagged(++tag));
          break;
        case step::wake:
          router.wake();
          break;
        case step::close:
          router.close();
          break;
        case step::reset:
          router.reset();
          break;
        case step::try_recv:
          EXPECT_TRUE(router.try_recv());
          break;
      }
    }
    wake_consumer feed(router);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.then.size(); ++i) {
      got.push_back(feed.next());
      if (got.back() == "waits") {
        break;
      }
    }
    EXPECT_EQ(got, c.then);
  }
}

// A consumer waiting in recv_or_wake() is woken by a wake() from another thread; a plain recv()
// that a wake-up reaches waits on and leaves the wake-up for recv_or_wake().
TEST(AudioRouterTest, WakeReachesAWaitingConsumerAndOnlyRecvOrWakeSeesIt) {
  AudioRouter router(8);
  wake_consumer feed(router);
  feed.begin();
  ASSERT_EQ(feed.result(), "waits");
  std::thread([router]() mutable { router.wake(); }).join();
  feed.poll();
  EXPECT_EQ(feed.result(), "woken");

  consumer plain(router);
  plain.begin();
  plain.poll();
  router.wake();
  plain.poll();
  EXPECT_FALSE(plain.ready()) << "recv() ended on a wake-up";
  router.push(InputKind::system, 16000, tagged(5));
  plain.poll();
  ASSERT_TRUE(plain.ready());
  EXPECT_EQ(tag_of(*plain.take()), 5u);
  EXPECT_EQ(feed.next(), "woken");
  EXPECT_EQ(feed.next(), "waits");
}

// A recv_or_wake() cancelled while it waits takes nothing, and a wake-up set after the
// cancellation stays for the next call.
TEST(AudioRouterTest, CancelledRecvOrWakeLeavesTheWakeUpPending) {
  AudioRouter router(8);
  wake_consumer feed(router);
  asio::cancellation_signal signal;
  feed.begin(&signal);
  ASSERT_EQ(feed.result(), "waits");
  signal.emit(asio::cancellation_type::terminal);
  router.wake();
  feed.poll();
  EXPECT_THROW((void)feed.result(), boost::system::system_error);
  EXPECT_EQ(feed.next(), "woken");
}

TEST(AudioRouterDeathTest, CapacityZeroStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AudioRouter(0), "audio router capacity must be positive");
}

// Producers on threads of their own, one consumer on the run-time: per producer the chunks come
// out in push order, none twice. With room for everything none is lost and the consumer never
// sleeps through a push (it would hang: nothing closes the router). With little room the newest
// chunk survives: a marker pushed after all producers is the last chunk out.
TEST(AudioRouterStressTest, ManyProducersOneConsumer) {
  constexpr std::uint32_t k_producers = 4;
  constexpr std::uint32_t k_each = 5000;
  constexpr std::uint32_t k_marker = 0xFFFF0000;
  for (const bool lossless : {true, false}) {
    SCOPED_TRACE(lossless ? "room for all" : "capacity 8");
    AudioRouter router(lossless ? std::size_t{k_producers * k_each} : 8);
    asio::io_context io;
    std::vector<std::uint32_t> received;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!lossless || received.size() < k_producers * k_each) {
            auto chunk = co_await router.recv();
            if (!chunk) {
              co_return;
            }
            received.push_back(tag_of(*chunk));
          }
        },
        asio::use_future);
    std::thread runner([&] { io.run(); });
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < k_producers; ++p) {
      producers.emplace_back([router, p]() mutable {
        for (std::uint32_t i = 0; i < k_each; ++i) {
          router.push(p % 2 ? InputKind::system : InputKind::microphone, 16000,
                      tagged((p << 16) | i));
          if (i % 64 == 0) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& t : producers) {
      t.join();
    }
    if (!lossless) {
      router.push(InputKind::system, 16000, tagged(k_marker));
      router.close();
    }
    const bool finished = done.wait_for(20s) == std::future_status::ready;
    if (!finished) {
      router.close();  // let the test end; the failure is reported below
    }
    runner.join();
    ASSERT_TRUE(finished) << "the consumer slept through queued chunks";

    if (!lossless) {
      ASSERT_FALSE(received.empty());
      EXPECT_EQ(received.back(), k_marker);
      received.pop_back();
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_producer;
    for (auto tag : received) {
      by_producer[tag >> 16].push_back(tag & 0xFFFF);
    }
    for (const auto& [producer, seq] : by_producer) {
      ASSERT_LT(producer, k_producers);
      for (std::size_t i = 1; i < seq.size(); ++i) {
        ASSERT_LT(seq[i - 1], seq[i]) << "producer " << producer;
      }
      if (lossless) {
        EXPECT_EQ(seq.size(), k_each);
      }
    }
  }
}

}  // namespace
}  // namespace quillora::audio
