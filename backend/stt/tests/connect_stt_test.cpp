// The speech-to-text start end to end over real sockets: a fake usage lease, the fake relay
// (https) handing out the single-use key, the fake provider (wss) behind the real connector, and
// the manager's broadcast as a subscriber sees it. Virtual time on the manual clock; real time
// bounds below are generous upper limits only.

#include "backend/stt/session_hooks.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "backend/stt/stt_errors.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_usage.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/manager_fixture.hpp"
#include "testing/polling.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::stt {
namespace {

namespace step = quillora::testing::ws_step;
using namespace std::chrono_literals;
using testing_support::describe;

constexpr auto k_wait = 20s;

// The key is pasted into the JSON unescaped, so it must hold no quote or backslash.
std::string key_answer(const std::string& key) {
  return R"({"api_key":")" + key + R"(","expires_at":"2024-01-01T00:05:00Z"})";
}

quillora::testing::relay_response key_response(const std::string& key) {
  quillora::testing::relay_response r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = key_answer(key);
  return r;
}

// A plain substring search, not a JSON parse: the expected field must match the sent text exactly,
// including the absence of a space after the colon.
bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Connects both fakes, the real connector and the manager. Tests vary the prepared lease, the
// relay's queued answers and the provider's script. Members are destroyed in reverse order of
// declaration, so the thread pool, declared first, outlives everything that runs on it.
class ConnectSttTest : public ::testing::Test {
 protected:
  ConnectSttTest()
      : m_relay(quillora::testing::get_test_certificates().localhost),
        m_provider(quillora::testing::get_test_certificates().localhost) {
    SonioxConnectorOptions options;
    options.url = m_provider.url("/transcribe-websocket");
    // The fake provider presents the test localhost certificate, so the connector is given the
    // test authority as an additional trust anchor. The key request gets the same anchor in
    // connect_stt_now.
    options.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    options.clock = m_clock;
    options.idle_timeout = 60s;
    m_manager = SttManager::create(m_pool.executor(),
                                   std::make_shared<SonioxConnector>(std::move(options)), m_clock);
    // Subscribing before the first start lets a test read the sequence from its first "connection
    // connecting"; a later subscription could miss events.
    m_events = m_manager->subscribe();
    // The zero point for the "t+" times in described events. Virtual time stands still until
    // TearDown, so results in these tests read t+0.
    m_t0 = wall_clock_ms(*m_clock);
    m_settings.lang_a = "en";
    m_settings.lang_b = "es";
  }

  // The order matters: the stop ends the connection, the clock jump releases tasks still sleeping
  // in virtual time, and only then can the share count fall to one, the fixture's own. The stop's
  // outcome is ignored because a test may already have stopped the manager.
  void TearDown() override {
    (void)run(stop_stt(m_manager));
    m_clock->advance(1h);  // a parked partial's flush task ends
    EXPECT_TRUE(quillora::testing::poll_until(
        k_wait, [&] { return m_manager.use_count() == 1; }, 1ms))
        << "a task still holds the manager";
  }

  // Blocks the test thread while the pool runs the coroutine, with a limit of 60 s.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 60s);
  }

  // Performs only the keyed start: it fetches a key and hands it to the manager. A test must still
  // call ensure_connected to open the provider connection. The outcome is returned unchecked so
  // that refusals can be examined too.
  stt_outcome connect_stt_now() {
    TempKeyRequestOptions request;
    request.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    return run(connect_stt(m_usage, m_relay.url("/rtt"), m_manager, m_settings, request));
  }

  // The next `count` events, described.
  std::vector<std::string> next_events(std::size_t count) {
    // The lambda captures nothing; what the coroutine needs arrives as parameters. The receiver is
    // passed by reference, so successive calls continue where the last one stopped.
    auto read = [](runtime::broadcast<SttEvent>::receiver& events, std::size_t n,
                   std::int64_t t0) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      // A failed receive also fills a place, so it shows up as a mismatch in the comparison. Too
      // few events leave this waiting until the limit in run; surplus events stay queued for the
      // next call.
      while (seen.size() < n) {
        auto received = co_await events.recv();
        seen.push_back(received ? describe(*received, t0) : "lagged or closed");
      }
      co_return seen;
    };
    return run(read(m_events, count, m_t0));
  }

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  quillora::testing::fake_relay m_relay;
  quillora::testing::fake_provider m_provider;
  std::shared_ptr<quillora::testing::fake_usage> m_usage =
      std::make_shared<quillora::testing::fake_usage>();
  std::shared_ptr<SttManager> m_manager;
  runtime::broadcast<SttEvent>::receiver m_events;
  std::int64_t m_t0 = 0;
  SessionSettings m_settings;
};

TEST_F(ConnectSttTest, AudioGoesOutAndResultsComeBackOnTheBroadcast) {
  m_usage->prepare("lease-1", "proof-1");
  m_relay.add_response(key_response("temp:e2e-key-1"));
  // The script withholds its results until the audio chunk has arrived, so the checks before that
  // run without transcript events. The second message yields a partial and a final together; the
  // discarded partial accounts for the gap between result #1 and result #3.
  m_provider.add_script({
      step::wait_frames{3},  // configuration, keepalive, one chunk of audio
      step::send_text{
          R"({"tokens":[{"text":"Hello","is_final":false}],"total_audio_proc_ms":300})"},
      step::send_text{
          R"({"tokens":[{"text":"Hello","is_final":true},{"text":" world.","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":900,"total_audio_proc_ms":900})"},
  });

  ASSERT_TRUE(connect_stt_now());
  ASSERT_EQ(m_relay.request_count(), 1u);
  const auto request = m_relay.request(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/soniox/temp-key");
  EXPECT_EQ(request.body, R"({"lease_id":"lease-1","usage_type":"transcribe_websocket"})");
  EXPECT_TRUE(request.header("Authorization") == std::string("Bearer proof-1"));
  // Connecting here means that a key is stored and waiting for a capture rate, not that a socket
  // is being opened.
  EXPECT_EQ(run(stt_ready(m_manager)), SttConnectionState::connecting);
  EXPECT_EQ(m_provider.connection_count(), 0u) << "the connection opens late";

  // The same lease has no proof left: no second request.
  const auto again = connect_stt_now();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "proof_unavailable");
  EXPECT_EQ(again.error().source, "usage");
  EXPECT_EQ(m_relay.request_count(), 1u);

  // The refused second start left the stored key alone, so this call still opens the connection
  // with the first key, as the Authorization header below confirms.
  ASSERT_TRUE(run(m_manager->ensure_connected(16000)));
  EXPECT_EQ(run(stt_ready(m_manager)), SttConnectionState::connected);
  // Frame 0 is the configuration and frame 1 the keepalive. Waiting for both makes it valid to
  // index frame 0 and puts the audio at index 2.
  ASSERT_TRUE(m_provider.wait_for_frames(0, 2, k_wait));
  const auto opened = m_provider.connection(0);
  EXPECT_TRUE(opened.header("Authorization") == std::string("Bearer temp:e2e-key-1"));
  EXPECT_TRUE(holds(opened.frames[0].payload, R"("sample_rate":16000)"));
  EXPECT_TRUE(holds(opened.frames[0].payload, R"("api_key":"temp:e2e-key-1")"));

  auto transport = run(m_manager->active_transport());
  ASSERT_NE(transport, nullptr);
  // The bytes 0xfe and 0xff cannot occur in UTF-8, so this payload has to travel as binary and
  // arrive unchanged.
  const std::vector<std::uint8_t> chunk = {1, 2, 3, 4, 0xfe, 0xff};
  ASSERT_TRUE(run(transport->send_audio(chunk)));
  ASSERT_TRUE(m_provider.wait_for_frames(0, 3, k_wait));
  const auto audio = m_provider.connection(0).frames[2];
  EXPECT_EQ(audio.kind, quillora::testing::ws_frame_kind::binary);
  EXPECT_EQ(audio.payload, std::string(chunk.begin(), chunk.end()));

  // Both results arrive at the same virtual moment: the second partial is parked and then
  // discarded by the final.
  EXPECT_EQ(next_events(7), (std::vector<std::string>{
                                "connection connecting",
                                "connection connected",
                                R"(subtitle t+0 "Hello")",
                                R"(result #1 t+0 partial "Hello")",
                                R"(subtitle t+0 "Hello world.")",
                                R"(subtitle t+0 "Hello world." final)",
                                R"(result #3 t+0 final "Hello world.")",
                            }));

  ASSERT_TRUE(run(stop_stt(m_manager)));
  EXPECT_EQ(next_events(1), (std::vector<std::string>{"connection disconnected"}));
  // The Close crosses a real socket, so the provider may record it slightly after the stop has
  // returned; hence the poll.
  EXPECT_TRUE(quillora::testing::poll_until(k_wait, [&] {
    return m_provider.connection(0).count(quillora::testing::ws_frame_kind::close) == 1;
  })) << "the provider got a Close";
}

// A new session needs a new lease: its key replaces the first, whose connection the keyed start
// closes; the second connection opens at the rate of its own capture.
TEST_F(ConnectSttTest, EachLeaseFetchesItsOwnKey) {
  m_usage->prepare("lease-1", "proof-1");
  m_relay.add_response(key_response("temp:e2e-key-1"));
  m_relay.add_response(key_response("temp:e2e-key-2"));
  ASSERT_TRUE(connect_stt_now());
  // The first rate differs from the second, so finding 16000 in the second configuration shows
  // that the rate was not carried over.
  ASSERT_TRUE(run(m_manager->ensure_connected(48000)));
  ASSERT_TRUE(m_provider.wait_for_connections(1, k_wait));

  // A lease yields one proof. Without a fresh lease the next start would end in proof_unavailable
  // and leave the first connection open.
  m_usage->prepare("lease-2", "proof-2");
  ASSERT_TRUE(connect_stt_now());
  ASSERT_EQ(m_relay.request_count(), 2u);
  EXPECT_EQ(m_relay.request(1).body,
            R"({"lease_id":"lease-2","usage_type":"transcribe_websocket"})");
  EXPECT_TRUE(quillora::testing::poll_until(k_wait, [&] {
    return m_provider.connection(0).count(quillora::testing::ws_frame_kind::close) == 1;
  })) << "the first connection was closed";
  // The second keyed start closes the old connection but opens none; the count rises only after
  // the next ensure_connected.
  EXPECT_EQ(m_provider.connection_count(), 1u);

  ASSERT_TRUE(run(m_manager->ensure_connected(16000)));
  ASSERT_TRUE(m_provider.wait_for_frames(1, 1, k_wait));
  const auto second = m_provider.connection(1).frames[0].payload;
  EXPECT_TRUE(holds(second, R"("api_key":"temp:e2e-key-2")"));
  EXPECT_TRUE(holds(second, R"("sample_rate":16000)"));
}

// Without a usage service, or with no lease prepared, nothing is requested and the manager stays
// as it was.
TEST_F(ConnectSttTest, NoLeaseNoRequest) {
  const auto without = run(connect_stt(nullptr, m_relay.url("/rtt"), m_manager, m_settings));
  EXPECT_EQ(without.error(), edge_usage_unavailable());
  // A usage service exists here but holds no lease. That gives lease_not_prepared, which is
  // distinct from proof_unavailable for a lease whose proof is spent.
  const auto unprepared = connect_stt_now();
  EXPECT_EQ(unprepared.error(),
            error::AppError::create("lease_not_prepared", "usage", "Usage lease is not prepared",
                                    false, "Sign in and start a new session"));
  // With a lease ready, the missing relay address is the only reason left for the next start to
  // fail.
  m_usage->prepare("lease-1", "proof-1");
  const auto no_relay = run(connect_stt(m_usage, std::nullopt, m_manager, m_settings));
  EXPECT_EQ(no_relay.error(), edge_usage_unavailable());
  // Taking the proof again shows that the failed start consumed it, so a retry needs a new lease.
  EXPECT_EQ(m_usage->take_bootstrap_proof().error().code, "proof_unavailable")
      << "the proof left the usage service although the start failed";
  EXPECT_EQ(m_relay.request_count(), 0u);
  // Disconnected rather than connecting: none of the three failed starts stored a key.
  EXPECT_EQ(run(stt_ready(m_manager)), SttConnectionState::disconnected);
}

// The provider stops reading and never answers the Close: the stop is not held up by it.
TEST_F(ConnectSttTest, AStopIsNotHeldUpByAProviderThatNeverAnswers) {
  m_usage->prepare("lease-1", "proof-1");
  m_relay.add_response(key_response("temp:e2e-key-1"));
  // The provider takes the configuration and the keepalive, then stalls, so the Close sent by the
  // stop gets no reply.
  m_provider.add_script({step::wait_frames{2}, step::stall{}});
  ASSERT_TRUE(connect_stt_now());
  ASSERT_TRUE(run(m_manager->ensure_connected(16000)));
  ASSERT_TRUE(m_provider.wait_for_frames(0, 2, k_wait));
  // Measured in real time because the manual clock is not advanced here: a limit in virtual time
  // cannot expire and rescue a stop that waits for the provider.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(stop_stt(m_manager)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(run(stt_ready(m_manager)), SttConnectionState::disconnected);
}

}  // namespace
}  // namespace quillora::stt
