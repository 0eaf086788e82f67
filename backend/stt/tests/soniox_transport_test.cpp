// The provider connection against the scripted fake provider (plain ws on 127.0.0.1, and one
// wss case): the frames it writes, how each way of ending reaches the consumer, back-pressure,
// the close and the keepalive in virtual time.

#include "backend/stt/soniox_transport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "backend/net/websocket_connection.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/soniox_tasks.hpp"
#include "testing/fake_provider.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::stt {
namespace {

namespace fakes = quillora::testing;
namespace step = fakes::ws_step;
using namespace std::chrono_literals;
using frame_kind = fakes::ws_frame_kind;

constexpr auto k_wait = 5000ms;
constexpr const char* k_key = "temp:fixture-key-1";
constexpr const char* k_expected_config =
    R"({"api_key":"temp:fixture-key-1","model":"stt-rt-v6","audio_format":"pcm_s16le","sample_rate":48000,)"
    R"("num_channels":1,"language_hints":["en"],"enable_endpoint_detection":true,"max_endpoint_delay_ms":1500,)"
    R"("translation":{"type":"two_way","language_a":"en","language_b":"ko"}})";
constexpr const char* k_result_a =
    R"({"tokens":[{"text":"a","is_final":true}],"total_audio_proc_ms":10})";

using transport_ptr = std::shared_ptr<SttTransport>;
using connect_result = boost::system::result<transport_ptr, error::AppError>;

// "result:<token texts joined by |>", "ended" or "error:<code>".
std::string describe(const SttTransportEvent& event) {
  if (const auto* result = std::get_if<SttTransportEvent::Result>(&event.value)) {
    std::string text = "result:";
    for (std::size_t i = 0; i < result->result.tokens.size(); ++i) {
      if (i)
        text += '|';
      text += result->result.tokens[i].text;
    }
    return text;
  }
  if (const auto* failed = std::get_if<SttTransportEvent::Error>(&event.value))
    return "error:" + failed->error.code;
  return "ended";
}

std::size_t count_text(const fakes::ws_recorded_connection& seen, std::string_view payload) {
  std::size_t n = 0;
  for (const auto& frame : seen.frames)
    n += frame.kind == frame_kind::text && frame.payload == payload;
  return n;
}

class SonioxTransportTest : public ::testing::Test {
 protected:
  SonioxTransportTest() { m_provider.emplace(); }

  void TearDown() override {
    // Every connection goes away with the provider; both tasks of each connection must then
    // end by themselves. Each holds a share of the clock until its frame is gone.
    m_provider.reset();
    (void)fakes::poll_until(
        k_wait, [&] { return m_clock.use_count() == 1; }, 5ms);
    EXPECT_EQ(m_clock.use_count(), 1) << "a connection task did not end";
  }

  SonioxConnectorOptions options(std::chrono::milliseconds idle_timeout = 60s) {
    SonioxConnectorOptions o;
    o.url = m_provider->url("/transcribe-websocket");
    o.clock = m_clock;
    o.idle_timeout = idle_timeout;
    return o;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return fakes::run_awaitable(m_pool.executor(), std::move(op), 20s);
  }

  connect_result try_connect(SonioxConnectorOptions o) {
    auto body = [](SonioxConnectorOptions o) -> boost::asio::awaitable<connect_result> {
      SonioxConnector connector(std::move(o));
      TempKey key{credentials::secret_string(k_key), {}};
      SessionSettings settings;
      settings.lang_a = "en";
      settings.lang_b = "ko";
      settings.max_endpoint_delay_ms = 1500;
      co_return co_await connector.connect(key, settings, 48000);
    };
    return run(body(std::move(o)));
  }

  transport_ptr connect(std::chrono::milliseconds idle_timeout = 60s) {
    return connect_with(options(idle_timeout));
  }

  transport_ptr connect_with(SonioxConnectorOptions o) {
    auto connected = try_connect(std::move(o));
    EXPECT_TRUE(connected) << connected.error().message;
    return connected ? *connected : nullptr;
  }

  // Every event until the stream's end.
  std::vector<std::string> drain(const transport_ptr& transport) {
    std::vector<std::string> seen;
    while (auto event = run(transport->next_event()))
      seen.push_back(describe(*event));
    return seen;
  }

  // The first event, which the test expects to be an error.
  error::AppError next_error(const transport_ptr& transport) {
    auto event = run(transport->next_event());
    if (!event) {
      ADD_FAILURE() << "the stream ended without an error";
      return {};
    }
    const auto* failed = std::get_if<SttTransportEvent::Error>(&event->value);
    if (!failed) {
      ADD_FAILURE() << "expected an error, got " << describe(*event);
      return {};
    }
    return failed->error;
  }

  void expect_refused(const transport_ptr& transport, const char* code = "stt_not_connected") {
    auto sent = run(transport->send_audio({1, 2}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, code);
  }

  // Lets the writer compute its next deadline from what it has written so far.
  void wait_until_writer_sleeps() {
    (void)fakes::poll_until(
        k_wait, [&] { return m_clock->sleeper_count() != 0; }, 1ms);
    ASSERT_EQ(m_clock->sleeper_count(), 1u);
  }

  // A connection of the test's own to the provider, for driving a connection task directly.
  std::shared_ptr<net::websocket_connection> open_socket(net::websocket_options o = {}) {
    const std::string address = m_provider->url("/transcribe-websocket");
    const auto url = boost::urls::parse_uri(address);
    EXPECT_TRUE(url);
    auto opened = run(net::websocket_connection::connect(m_pool.executor(), boost::urls::url(*url),
                                                         {}, std::move(o)));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }

  struct writer_run {
    std::vector<SttTransportEvent> events;  // up to the event channel's end
    bool connected = true;                  // the link's state once the writer has ended
  };

  // Runs the writer alone on `socket` with `command` queued and no sender left. No reader
  // runs, so whatever the writer reports stays on the event channel.
  writer_run run_writer(std::shared_ptr<net::websocket_connection> socket, SttCommand command) {
    auto [command_tx, command_rx] = CommandChannel::create(k_connection_queue_size);
    auto [event_tx, event_rx] = EventChannel::create(k_connection_queue_size);
    auto link = std::make_shared<ConnectionLink>();
    EXPECT_TRUE(command_tx.try_send(std::move(command)));
    command_tx.reset();
    run(stt_writer_task(std::move(socket), std::move(command_rx), std::move(event_tx), link,
                        m_clock));

    writer_run seen;
    seen.connected = link->connected.load();
    while (auto slot = run(event_rx.recv())) {
      if (!*slot) {
        ADD_FAILURE() << "the writer put the reader's end marker";
        continue;
      }
      seen.events.push_back(std::move(**slot));
    }
    return seen;
  }

  fakes::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::optional<fakes::fake_provider> m_provider;
};

TEST_F(SonioxTransportTest, HandshakeCarriesTheKeyAndFramesComeInOrder) {
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(run(transport->send_audio({0x01, 0x02, 0x03, 0x00})));
  ASSERT_TRUE(run(transport->finalize()));
  ASSERT_TRUE(run(transport->send_audio({})));
  ASSERT_TRUE(m_provider->wait_for_frames(0, 5, k_wait));

  const auto seen = m_provider->connection(0);
  EXPECT_EQ(seen.target, "/transcribe-websocket");
  std::vector<std::string> names;
  for (const auto& header : seen.headers)
    names.push_back(header.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Authorization"}));
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + k_key);

  ASSERT_EQ(seen.frames.size(), 5u);
  EXPECT_EQ(seen.frames[0].kind, frame_kind::text);
  EXPECT_EQ(seen.frames[0].payload, k_expected_config);
  EXPECT_EQ(seen.frames[1].kind, frame_kind::text);
  EXPECT_EQ(seen.frames[1].payload, R"({"type":"keepalive"})");
  EXPECT_EQ(seen.frames[2].kind, frame_kind::binary);
  EXPECT_EQ(seen.frames[2].payload, std::string("\x01\x02\x03\x00", 4));
  EXPECT_EQ(seen.frames[3].kind, frame_kind::text);
  EXPECT_EQ(seen.frames[3].payload, R"({"type":"finalize"})");
  EXPECT_EQ(seen.frames[4].kind, frame_kind::binary);
  EXPECT_EQ(seen.frames[4].payload, "");
}

TEST_F(SonioxTransportTest, PingIsAnsweredWithItsPayloadAndReachesNoConsumer) {
  m_provider->add_script({step::send_ping{"probe-7"}, step::wait_frames{4},
                          step::send_text{k_result_a}, step::send_close{}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  EXPECT_EQ(drain(transport), (std::vector<std::string>{"result:a", "ended"}));

  // The client library answers by itself as well; ours is the second Pong.
  const auto seen = m_provider->connection(0);
  std::size_t pongs = 0;
  for (const auto& frame : seen.frames) {
    if (frame.kind == frame_kind::pong) {
      EXPECT_EQ(frame.payload, "probe-7");
      ++pongs;
    }
  }
  EXPECT_EQ(pongs, 2u);
}

struct ending_case {
  const char* name;
  std::vector<fakes::ws_script_step> steps;
  std::vector<std::string> events;
};

// Each way the provider's side can end reaches the consumer as the end of the stream, while the
// writer still waits for commands (the transport is held throughout). Each script first lets the
// configuration and the keepalive arrive, so that no write of ours races the end.
TEST_F(SonioxTransportTest, EveryWayTheStreamEndsReachesTheConsumer) {
  const std::string oversized = R"({"tokens":[],"pad":")" + std::string(1024 * 1024, 'x') + R"("})";
  const ending_case cases[] = {
      {"close frame",
       {step::wait_frames{2}, step::send_text{k_result_a}, step::send_close{1000, "bye"}},
       {"result:a", "ended"}},
      {"close frame without code", {step::wait_frames{2}, step::send_close{}}, {"ended"}},
      {"empty text frame stops reading",
       {step::wait_frames{2}, step::send_text{""}, step::send_text{k_result_a}},
       {"ended"}},
      {"provider error",
       {step::wait_frames{2}, step::send_text{R"({"error_code":503,"error_message":"restart"})"},
        step::send_text{k_result_a}},
       {"error:soniox_503"}},
      {"unreadable message",
       {step::wait_frames{2}, step::send_text{R"({"tokens":[)"}},
       {"error:soniox_invalid_message"}},
      {"wrong shape",
       {step::wait_frames{2}, step::send_text{R"({"tokens":null})"}},
       {"error:soniox_invalid_result"}},
      {"dropped TCP connection",
       {step::wait_frames{2}, step::send_text{k_result_a}, step::drop{}},
       {"result:a"}},
      {"stall past the idle deadline",
       {step::wait_frames{2}, step::send_text{k_result_a}, step::stall{}},
       {"result:a", "error:stt_read_failed"}},
      {"message over 1 MiB",
       {step::wait_frames{2}, step::send_text{oversized}, step::send_text{k_result_a}},
       {"error:stt_read_failed"}},
      {"binary and pong frames are ignored",
       {step::wait_frames{2}, step::send_binary{"xyz"}, step::send_pong{"p"},
        step::send_text{k_result_a}, step::send_close{}},
       {"result:a", "ended"}},
      {"documented endpoint flow",
       {step::wait_frames{2},
        step::send_text{
            R"({"tokens":[{"text":"What's","is_final":false},{"text":" the","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":600})"},
        step::send_text{
            R"({"tokens":[{"text":"What's","is_final":true},{"text":" the","is_final":true},{"text":" weather","is_final":true},{"text":"?","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":1300,"total_audio_proc_ms":1300})"},
        step::send_text{
            R"({"tokens":[],"final_audio_proc_ms":1300,"total_audio_proc_ms":1300,"finished":true})"},
        step::send_close{}},
       {"result:What's| the", "result:What's| the| weather|?", "result:", "ended"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_provider->add_script(c.steps);
    auto transport = connect(1500ms);
    ASSERT_TRUE(transport);
    EXPECT_EQ(drain(transport), c.events);
    EXPECT_FALSE(run(transport->next_event())) << "the end is final";
    expect_refused(transport);
  }
}

TEST_F(SonioxTransportTest, ErrorTextsAreRedacted) {
  m_provider->add_script({step::send_text{
      R"({"error_code":401,"error_message":"Key temp:leaked-key-9 refused; Authorization: Bearer temp:leaked-key-9"})"}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  const auto e = next_error(transport);
  EXPECT_EQ(e.code, "soniox_401");
  EXPECT_EQ(e.message, "Key temp:[REDACTED] refused; Authorization: [REDACTED]");
  EXPECT_EQ(e.source, "stt");
  EXPECT_TRUE(e.recoverable);
  EXPECT_EQ(e.suggested_action, "Reconnect with a fresh temporary key");
  EXPECT_FALSE(run(transport->next_event()));

  m_provider->add_script({step::stall{}});
  auto stalled = connect(300ms);
  ASSERT_TRUE(stalled);
  const auto read = next_error(stalled);
  EXPECT_EQ(read.code, "stt_read_failed");
  EXPECT_EQ(read.source, "stt");
  EXPECT_TRUE(read.recoverable);
  EXPECT_EQ(read.suggested_action, "Reconnect the STT session");
  EXPECT_FALSE(read.message.empty());
  EXPECT_EQ(read.message.find("temp:fixture"), std::string::npos);
}

TEST_F(SonioxTransportTest, CloseWritesExactlyOneEmptyCloseFrame) {
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(run(transport->send_audio({7})));
  ASSERT_TRUE(run(transport->close()));
  // Queued behind the Close (or refused, when the writer already took it): never written.
  (void)run(transport->send_audio({8}));

  // The provider answers the Close; the reader reports it as the end.
  EXPECT_EQ(drain(transport), (std::vector<std::string>{"ended"}));
  auto again = run(transport->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "stt_not_connected");
  expect_refused(transport);

  transport.reset();
  ASSERT_TRUE(m_provider->wait_for_end(0, k_wait));
  const auto seen = m_provider->connection(0);
  ASSERT_EQ(seen.frames.size(), 4u);
  EXPECT_EQ(seen.frames[2].kind, frame_kind::binary);
  EXPECT_EQ(seen.frames[3].kind, frame_kind::close);
  EXPECT_EQ(seen.frames[3].close_code, std::nullopt);
  EXPECT_EQ(seen.frames[3].payload, "");
}

// A provider that never answers our Close: the frame went out, so this is no write failure;
// the connection is dropped after the close deadline and the stream ends.
TEST_F(SonioxTransportTest, UnansweredCloseEndsTheStreamWithoutAWriteFailure) {
  m_provider->add_script({step::stop_reading{}});
  auto o = options();
  o.close_timeout = 200ms;
  auto transport = connect_with(std::move(o));
  ASSERT_TRUE(transport);
  ASSERT_TRUE(run(transport->close()));
  const auto seen = drain(transport);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error:stt_write_failed"), 0)
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(run(transport->next_event())) << "the end is final";
  auto again = run(transport->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "stt_not_connected");

  // The writer on its own, where no reader's end can hide what it reports.
  m_provider->add_script({step::stop_reading{}});
  net::websocket_options socket_options;
  socket_options.close_timeout = 200ms;
  auto socket = open_socket(std::move(socket_options));
  ASSERT_TRUE(socket);
  const auto writer = run_writer(std::move(socket), SttCommand{SttCommand::Close{}});
  EXPECT_TRUE(writer.events.empty()) << describe(writer.events.front());
  EXPECT_FALSE(writer.connected);
}

// A Close command on a connection that is already broken: the write fails, and that is reported.
TEST_F(SonioxTransportTest, CloseOnABrokenConnectionIsAWriteFailure) {
  auto socket = open_socket();
  ASSERT_TRUE(socket);
  socket->abort();
  const auto writer = run_writer(std::move(socket), SttCommand{SttCommand::Close{}});
  ASSERT_EQ(writer.events.size(), 1u);
  const auto* failed = std::get_if<SttTransportEvent::Error>(&writer.events.front().value);
  ASSERT_NE(failed, nullptr) << describe(writer.events.front());
  EXPECT_EQ(failed->error.code, "stt_write_failed");
  EXPECT_EQ(failed->error.source, "stt");
  EXPECT_TRUE(failed->error.recoverable);
  EXPECT_EQ(failed->error.suggested_action, "Reconnect the STT session");
  EXPECT_FALSE(failed->error.message.empty());
  EXPECT_FALSE(writer.connected);
}

TEST_F(SonioxTransportTest, DroppingTheTransportEndsBothTasksWithoutCloseFrame) {
  m_provider->add_script({step::wait_frames{2}, step::pause{100ms}, step::send_text{k_result_a}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  transport.reset();
  // The reader cannot hand over the result and ends; the writer follows, and the socket goes.
  ASSERT_TRUE(m_provider->wait_for_end(0, k_wait));
  EXPECT_EQ(m_provider->connection(0).count(frame_kind::close), 0u);
}

// With the provider not reading, the writer is stuck in one large frame. The channel then holds
// 32 commands and the next send_audio waits; nothing is dropped, and once the provider reads
// again every frame arrives, in order.
TEST_F(SonioxTransportTest, FullCommandChannelMakesSendAudioWait) {
  constexpr std::size_t k_frames = 48;
  constexpr std::size_t k_frame_bytes = 2 * 1024 * 1024;
  m_provider->add_script({step::stop_reading{}, step::pause{4000ms}, step::resume_reading{}});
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

  // Wait until the producer stops making progress.
  std::size_t last = 0;
  auto stable_since = std::chrono::steady_clock::now();
  (void)fakes::poll_until(3000ms, [&] {
    const std::size_t now = queued.load();
    if (now != last) {
      last = now;
      stable_since = std::chrono::steady_clock::now();
      return false;
    }
    return last > 0 && std::chrono::steady_clock::now() - stable_since > 500ms;
  });
  // 32 wait in the channel, one is being written, a few more sit in the sockets' buffers.
  EXPECT_GE(last, 33u);
  EXPECT_LE(last, 33u + 6u);
  EXPECT_LT(last, k_frames);

  ASSERT_TRUE(m_provider->wait_for_frames(0, 2 + k_frames, 20s));
  EXPECT_EQ(queued.load(), k_frames);
  const auto seen = m_provider->connection(0);
  for (std::size_t i = 0; i < k_frames; ++i) {
    const auto& frame = seen.frames[2 + i];
    ASSERT_EQ(frame.kind, frame_kind::binary);
    ASSERT_EQ(frame.payload.size(), k_frame_bytes);
    ASSERT_EQ(static_cast<std::uint8_t>(frame.payload.front()), i);
  }
}

TEST_F(SonioxTransportTest, KeepaliveAfterTenSecondsWithoutAFrame) {
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2, k_wait));
  wait_until_writer_sleeps();

  m_clock->advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m_provider->connection(0).frames.size(), 2u);

  // Ten seconds without a frame written, and nothing heard from the provider: a keepalive and a
  // Ping.
  m_clock->advance(1s);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 4, k_wait));
  auto seen = m_provider->connection(0);
  EXPECT_EQ(count_text(seen, R"({"type":"keepalive"})"), 2u);
  EXPECT_EQ(seen.count(frame_kind::ping), 1u);

  // Audio resets the keepalive time.
  ASSERT_TRUE(run(transport->send_audio({1})));
  ASSERT_TRUE(m_provider->wait_for_frames(0, 5, k_wait));
  wait_until_writer_sleeps();
  m_clock->advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_text(m_provider->connection(0), R"({"type":"keepalive"})"), 2u);
  m_clock->advance(1s);
  (void)fakes::poll_until(
      k_wait, [&] { return count_text(m_provider->connection(0), R"({"type":"keepalive"})") >= 3; },
      5ms);
  EXPECT_EQ(count_text(m_provider->connection(0), R"({"type":"keepalive"})"), 3u);
}

TEST_F(SonioxTransportTest, NoKeepaliveOnceTheStreamHasEnded) {
  m_provider->add_script({step::wait_frames{2}, step::send_text{""}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  EXPECT_EQ(drain(transport), (std::vector<std::string>{"ended"}));
  m_clock->advance(30s);
  std::this_thread::sleep_for(150ms);
  const auto seen = m_provider->connection(0);
  EXPECT_EQ(count_text(seen, R"({"type":"keepalive"})"), 1u);
  EXPECT_EQ(seen.count(frame_kind::ping), 0u);
}

TEST_F(SonioxTransportTest, RefusedHandshakeIsAConnectFailure) {
  m_provider->add_refusal(401, "bad key temp:fixture-key-1");
  auto connected = try_connect(options());
  ASSERT_FALSE(connected);
  const auto& e = connected.error();
  EXPECT_EQ(e.code, "stt_connect_failed");
  EXPECT_EQ(e.message, "WebSocket handshake refused: HTTP 401 Unauthorized");
  EXPECT_EQ(e.source, "stt");
  EXPECT_TRUE(e.recoverable);
  EXPECT_EQ(e.suggested_action, "Reconnect the STT session");
}

TEST_F(SonioxTransportTest, UnusableAddressesFailBeforeAnyFrame) {
  for (const char* url :
       {"ws://stt.example.com/transcribe-websocket", "not a url", "ws://127.0.0.1:1/x"}) {
    SCOPED_TRACE(url);
    auto o = options();
    o.url = url;
    auto connected = try_connect(std::move(o));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().code, "stt_connect_failed");
    EXPECT_FALSE(connected.error().message.empty());
  }
  EXPECT_EQ(m_provider->connection_count(), 0u);
}

TEST_F(SonioxTransportTest, SecureProviderWithTheTestAnchor) {
  const auto& certificates = fakes::get_test_certificates();
  m_provider.emplace(certificates.localhost);
  auto trusted = options();
  trusted.tls.extra_trust_anchor_pem = certificates.authority_pem;
  auto transport = connect_with(std::move(trusted));
  ASSERT_TRUE(transport);
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2, k_wait));
  EXPECT_EQ(m_provider->connection(0).frames[0].payload, k_expected_config);

  auto refused = try_connect(options());  // no anchor: the certificate is not trusted
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "stt_connect_failed");
  EXPECT_NE(refused.error().message.find("not trusted"), std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace quillora::stt
