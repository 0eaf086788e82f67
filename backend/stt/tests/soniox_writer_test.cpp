// The connection's writer against the scripted fake provider: the keepalive and the liveness Ping
// in virtual time, back-pressure on the command channel, and what dropping the transport does.
// Every wait here is for an event (a frame the provider recorded, the writer asleep on the manual
// clock, a release of the provider's script); real-time limits are generous upper bounds only.

#include "backend/stt/soniox_tasks.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/stt/tests/transport_fixture.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;
namespace step = quillora::testing::ws_step;

TEST_F(SonioxTransportTest, KeepaliveAfterTenSecondsWithoutAFrame) {
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2, k_wait));
  const auto start = m_clock->steady_now();
  ASSERT_TRUE(writer_sleeps_until(start + 10s));

  // Nine seconds wake nobody: the writer sleeps on until the tenth.
  m_clock->advance(9s);
  EXPECT_EQ(m_clock->sleeper_count(), 1u);
  EXPECT_EQ(m_clock->next_deadline(), start + 10s);

  // Ten seconds without a frame written, and nothing heard from the provider: a keepalive and a
  // Ping.
  m_clock->advance(1s);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 4, k_wait));
  auto seen = m_provider->connection(0);
  EXPECT_EQ(count_text(seen, k_keepalive_text), 2u);
  EXPECT_EQ(seen.count(frame_kind::ping), 1u);

  // Audio resets the keepalive time. (Whether a second Ping follows depends on when the reader
  // meets the provider's answer to the first, in virtual time, so it is not counted.)
  ASSERT_TRUE(run(transport->send_audio({1})));
  ASSERT_TRUE(m_provider->wait_for_frames(0, 5, k_wait));
  ASSERT_TRUE(writer_sleeps_until(start + 20s));
  m_clock->advance(9s);
  EXPECT_EQ(count_text(m_provider->connection(0), k_keepalive_text), 2u);
  m_clock->advance(1s);
  EXPECT_TRUE(quillora::testing::poll_until(
      k_wait, [&] { return count_text(m_provider->connection(0), k_keepalive_text) >= 3; }, 5ms));
  EXPECT_EQ(count_text(m_provider->connection(0), k_keepalive_text), 3u);
}

// The provider counts only audio and keepalives as signs of life. One that pings every five
// seconds gets a Pong each time, and the keepalive still goes out every ten seconds: a Pong
// postpones nothing. Nor does our liveness Ping go out, since the provider is heard from.
TEST_F(SonioxTransportTest, PongsDoNotPostponeTheKeepalive) {
  constexpr std::size_t k_ticks = 6;  // 30 s of virtual time, one Ping every 5 s
  std::vector<quillora::testing::ws_script_step> steps{step::wait_frames{2}};
  for (std::size_t tick = 1; tick <= k_ticks; ++tick) {
    steps.push_back(step::wait_release{});
    steps.push_back(step::send_ping{"tick-" + std::to_string(tick)});
  }
  m_provider->add_script(std::move(steps));
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2, k_wait));
  const auto start = m_clock->steady_now();
  // The writer notes the time once the keepalive's write has completed, which may come after
  // the provider has read it: the clock moves only once the writer sleeps again.
  ASSERT_TRUE(writer_sleeps_until(start + 10s));

  for (std::size_t tick = 1; tick <= k_ticks; ++tick) {
    SCOPED_TRACE("at " + std::to_string(5 * tick) + " s");
    m_clock->advance(5s);
    // Every tick brings two Pongs (the net layer answers by itself as well as we do), every
    // second one also a keepalive.
    const std::size_t keepalives = 1 + tick / 2;
    m_provider->release(0);
    ASSERT_TRUE(m_provider->wait_for_frames(0, 1 + keepalives + 2 * tick, k_wait));
    ASSERT_TRUE(writer_sleeps_until(start + 10s * (tick / 2 + 1)))
        << "the next keepalive is due ten seconds after the last one";
    const auto seen = m_provider->connection(0);
    EXPECT_EQ(count_text(seen, k_keepalive_text), keepalives);
    EXPECT_EQ(seen.count(frame_kind::pong), 2 * tick);
  }
  EXPECT_EQ(m_provider->connection(0).count(frame_kind::ping), 0u);
}

// Audio and results every 250 ms of virtual time move the keepalive and the Ping later with
// every frame; the writer's sleep on the clock may lag behind that (it is moved in steps), but
// neither goes out early: once the flow stops, the writer sleeps until exactly ten seconds after
// the last frame, and only then are both written.
TEST_F(SonioxTransportTest, KeepaliveAndPingCountFromTheLastFrameOfAFlow) {
  constexpr std::size_t k_frames = 24;  // 6 s of virtual time
  constexpr auto k_step = 250ms;
  std::vector<quillora::testing::ws_script_step> steps;
  for (std::size_t i = 0; i < k_frames; ++i) {
    steps.push_back(step::wait_frames{3 + i});
    steps.push_back(step::send_text{k_result_a});
  }
  m_provider->add_script(std::move(steps));
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2, k_wait));
  const auto start = m_clock->steady_now();
  ASSERT_TRUE(writer_sleeps_until(start + 10s));

  for (std::size_t i = 0; i < k_frames; ++i) {
    if (i)
      m_clock->advance(k_step);
    ASSERT_TRUE(run(transport->send_audio({static_cast<std::uint8_t>(i)})));
    // The result answering this frame has been read, so the reader has noted the time.
    auto event = run(transport->next_event());
    ASSERT_TRUE(event);
    ASSERT_EQ(describe(*event), "result:a");
  }
  const auto last = m_clock->steady_now();

  m_clock->advance(last + 10s - 1ms - m_clock->steady_now());
  ASSERT_TRUE(writer_sleeps_until(last + 10s));
  auto seen = m_provider->connection(0);
  EXPECT_EQ(count_text(seen, k_keepalive_text), 1u);
  EXPECT_EQ(seen.count(frame_kind::ping), 0u);

  m_clock->advance(1ms);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2 + k_frames + 2, k_wait));
  seen = m_provider->connection(0);
  EXPECT_EQ(count_text(seen, k_keepalive_text), 2u);
  EXPECT_EQ(seen.count(frame_kind::ping), 1u);
}

// Once the provider has ended the stream, the writer closes the connection itself, while the
// transport is still held, and ends: no keepalive or Ping can follow, however long the session
// keeps the dead transport.
TEST_F(SonioxTransportTest, NoKeepaliveOnceTheStreamHasEnded) {
  m_provider->add_script({step::wait_frames{2}, step::send_text{""}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  EXPECT_EQ(drain(transport), (std::vector<std::string>{"ended"}));
  ASSERT_TRUE(m_provider->wait_for_end(0, k_wait));
  EXPECT_TRUE(tasks_end(k_wait)) << "a connection task did not end";
  const auto seen = m_provider->connection(0);
  EXPECT_EQ(count_text(seen, k_keepalive_text), 1u);
  EXPECT_EQ(seen.count(frame_kind::ping), 0u);
  EXPECT_EQ(seen.count(frame_kind::close), 1u);
  expect_refused(transport);
}

// The command channel holds 32 commands; a 33rd send waits until the writer takes one. Here the
// test is the writer, holding the channel's receiver, and drives one io_context by hand: once
// poll() has run everything that can run, a send either has returned or is waiting.
TEST_F(SonioxTransportTest, SendAudioWaitsWhileThirtyTwoCommandsWait) {
  boost::asio::io_context io;
  auto settle = [&io] {
    io.restart();
    io.poll();
  };
  auto [command_tx, command_rx] = CommandChannel::create(k_connection_queue_size);
  auto [event_tx, event_rx] = EventChannel::create(k_connection_queue_size);
  auto [owner_tx, owner_rx] = OwnerWatch::create(std::monostate{});
  SonioxTransport transport(std::move(command_tx), std::make_shared<ConnectionLink>(),
                            std::move(event_rx), std::move(owner_tx));

  for (std::uint8_t i = 0; i < k_connection_queue_size; ++i) {
    auto sent = quillora::testing::start_awaitable(io.get_executor(), transport.send_audio({i}));
    settle();
    ASSERT_EQ(sent.wait_for(0s), std::future_status::ready) << "command " << int(i);
    ASSERT_TRUE(sent.get());
  }
  auto waiting = quillora::testing::start_awaitable(io.get_executor(), transport.send_audio({32}));
  settle();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the 33rd did not wait";
  EXPECT_EQ(command_rx.size(), k_connection_queue_size);

  auto taken = quillora::testing::start_awaitable(io.get_executor(), command_rx.recv());
  settle();
  ASSERT_EQ(taken.wait_for(0s), std::future_status::ready);
  auto first = taken.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<SttCommand::Audio>(first->value).bytes, std::vector<std::uint8_t>{0});
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(command_rx.size(), k_connection_queue_size);
}

// With the provider not reading, the writer is stuck in one large frame: what send_audio has
// accepted then is at most the channel's 32, the frame being written and what the sockets'
// buffers hold. Nothing is dropped: once the provider reads again every frame arrives, in order.
TEST_F(SonioxTransportTest, FullCommandChannelMakesSendAudioWait) {
  constexpr std::size_t k_frames = 48;
  constexpr std::size_t k_frame_bytes = 2 * 1024 * 1024;
  m_provider->add_script({step::stop_reading{}, step::wait_release{}, step::resume_reading{}});
  auto transport = connect();
  ASSERT_TRUE(transport);

  std::atomic<std::size_t> queued{0};
  auto producer = [](transport_ptr transport,
                     std::atomic<std::size_t>& queued) -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < k_frames; ++i) {
      std::vector<std::uint8_t> bytes(k_frame_bytes, static_cast<std::uint8_t>(i));
      if (!co_await transport->send_audio(std::move(bytes)))
        co_return;
      queued.fetch_add(1);
    }
  };
  boost::asio::co_spawn(m_pool.executor(), producer(transport, queued), boost::asio::detached);

  ASSERT_TRUE(quillora::testing::poll_until(
      60s, [&] { return queued.load() >= k_connection_queue_size + 1; }));
  const std::size_t accepted = queued.load();
  EXPECT_LE(accepted, k_connection_queue_size + 1 + 6);
  EXPECT_EQ(m_provider->connection(0).frames.size(), 0u);

  m_provider->release(0);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2 + k_frames, 60s));
  EXPECT_EQ(queued.load(), k_frames);
  const auto seen = m_provider->connection(0);
  for (std::size_t i = 0; i < k_frames; ++i) {
    const auto& frame = seen.frames[2 + i];
    ASSERT_EQ(frame.kind, frame_kind::binary);
    ASSERT_EQ(frame.payload.size(), k_frame_bytes);
    ASSERT_EQ(static_cast<std::uint8_t>(frame.payload.front()), i);
  }
}

struct drop_case {
  const char* name;
  std::vector<quillora::testing::ws_script_step> steps;
  // Events to take before letting go (the reader may have ended by then).
  std::vector<std::string> events_first;
  std::chrono::milliseconds close_limit;
  // Whether the provider reads our Close; one that has stopped reading never sees it, and the
  // net layer drops the connection at the close limit.
  bool provider_reads = true;
};

// The last owner lets go of the transport without close(): the writer sends a Close frame (it
// has sent it already when the provider had ended the stream before) and both tasks end,
// whatever the provider does, within the close limit. No task keeps the transport alive.
TEST_F(SonioxTransportTest, DroppingTheTransportClosesTheConnection) {
  std::vector<quillora::testing::ws_script_step> flood{step::wait_frames{2}};
  for (std::size_t i = 0; i < 2 * k_connection_queue_size; ++i)
    flood.push_back(step::send_text{k_result_a});
  const drop_case cases[] = {
      {"silent provider", {}, {}, 5000ms},
      {"results that nobody takes", flood, {}, 5000ms},
      {"the provider ended the stream",
       {step::wait_frames{2}, step::send_text{R"({"error_code":503,"error_message":"restart"})"}},
       {"error:soniox_503"},
       5000ms},
      {"provider pinging", {step::wait_frames{2}, step::send_ping{"p"}}, {}, 5000ms},
      {"provider that never reads", {step::stop_reading{}}, {}, 300ms, false},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_provider->add_script(c.steps);
    auto o = options();
    o.close_timeout = c.close_limit;
    auto transport = connect_with(std::move(o));
    ASSERT_TRUE(transport);
    if (c.provider_reads) {
      ASSERT_TRUE(m_provider->wait_for_frames(index, 2, k_wait));
    }
    for (const auto& expected : c.events_first) {
      auto event = run(transport->next_event());
      ASSERT_TRUE(event);
      EXPECT_EQ(describe(*event), expected);
    }

    std::weak_ptr<SttTransport> weak = transport;
    transport.reset();
    EXPECT_TRUE(weak.expired()) << "a task holds the transport";
    if (c.provider_reads) {
      ASSERT_TRUE(m_provider->wait_for_end(index, c.close_limit));
      EXPECT_EQ(m_provider->connection(index).count(frame_kind::close), 1u);
    }
    EXPECT_TRUE(tasks_end(c.close_limit + k_wait)) << "a connection task did not end";
    if (!c.provider_reads) {
      EXPECT_EQ(m_provider->connection(index).frames.size(), 0u) << "the provider did read";
    }
    ++index;
  }
}

// Dropping the transport while the writer still has commands queued: they are dropped, and the
// Close is the last frame.
TEST_F(SonioxTransportTest, CommandsQueuedWhenTheTransportGoesAreDropped) {
  // More than the sockets' buffers hold, and no more than the channel does.
  constexpr std::size_t k_frames = k_connection_queue_size;
  constexpr std::size_t k_frame_bytes = 2 * 1024 * 1024;
  m_provider->add_script(
      {step::wait_frames{2}, step::stop_reading{}, step::wait_release{}, step::resume_reading{}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2, k_wait));
  for (std::size_t i = 0; i < k_frames; ++i) {
    std::vector<std::uint8_t> bytes(k_frame_bytes, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(run(transport->send_audio(std::move(bytes))));
  }
  transport.reset();
  m_provider->release(0);
  ASSERT_TRUE(m_provider->wait_for_end(0, k_wait));
  const auto seen = m_provider->connection(0);
  ASSERT_GE(seen.frames.size(), 3u);
  EXPECT_LT(seen.count(frame_kind::binary), k_frames);
  EXPECT_EQ(seen.frames.back().kind, frame_kind::close);
  EXPECT_TRUE(tasks_end(k_wait));
}

}  // namespace
}  // namespace quillora::stt
