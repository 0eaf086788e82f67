// The keyed start in virtual time: what it does to a live connection, to the key, and to the
// transcript, subtitle and throttle state of the session before it.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/stt/stt_errors.hpp"
#include "testing/manager_fixture.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class KeyedStartTest : public ManagerFixture {
 protected:
  SttConnectionState state() { return run(m_manager->connection_state()); }
};

TEST_F(KeyedStartTest, ALiveConnectionIsClosedAndTheNewKeyWaitsForTheCapture) {
  ASSERT_TRUE(keyed_start());
  auto first = connect(16000);
  ASSERT_TRUE(keyed_start(default_settings(), "temp:key-2"));
  EXPECT_EQ(first->close_count(), 1u) << "the provider got a Close";
  EXPECT_EQ(state(), SttConnectionState::connecting);
  EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  EXPECT_EQ(m_connector->attempt_count(), 1u);

  auto second = connect(48000, 1);
  EXPECT_EQ(m_connector->attempt(1).key, "temp:key-2");
  EXPECT_EQ(m_connector->attempt(1).sample_rate, 48000u);
  settle();
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection connected",
                                               "connection connecting", "connection connected"}));
}

// A key stored but never used is replaced by the next one.
TEST_F(KeyedStartTest, AnUnusedKeyIsReplaced) {
  ASSERT_TRUE(keyed_start(default_settings(), "temp:key-1"));
  ASSERT_TRUE(keyed_start(default_settings(), "temp:key-2"));
  (void)connect(16000);
  EXPECT_EQ(m_connector->attempt(0).key, "temp:key-2");
  EXPECT_EQ(m_connector->attempt_count(), 1u);
}

// When the previous connection cannot be closed, the manager ends closed and failed without the
// new key, and the close error is published after Connection(failed).
TEST_F(KeyedStartTest, AFailedCloseOfThePreviousConnectionDiscardsTheNewKey) {
  struct row {
    const char* name;
    fake_transport::close_mode mode;
    error::AppError expected;
  };
  const std::vector<row> rows = {
      {"the close fails", fake_transport::close_mode::fails, stt_command_failed("channel closed")},
      {"the close never completes", fake_transport::close_mode::never, stt_close_timeout()},
  };
  std::size_t attempt = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(keyed_start());
    auto previous = connect(16000, attempt++);
    previous->set_close_mode(r.mode, r.expected);
    (void)drain();
    auto starting = start(stt_keyed_start_task(m_manager, default_settings(), test_key("temp:x")));
    if (r.mode == fake_transport::close_mode::never) {
      ASSERT_TRUE(quillora::testing::poll_until(
          k_settle_limit,
          [&] { return previous->close_count() == 1 && m_clock->sleeper_count() == 1; }, 1ms));
      m_clock->advance(800ms);
    }
    ASSERT_EQ(starting.wait_for(k_settle_limit), std::future_status::ready);
    EXPECT_EQ(starting.get().error(), r.expected);
    EXPECT_EQ(drain(), (std::vector<std::string>{"connection failed", "error " + r.expected.code}));
    EXPECT_EQ(state(), SttConnectionState::failed);
    EXPECT_TRUE(run(m_manager->ensure_connected(16000)));
    EXPECT_EQ(m_connector->attempt_count(), attempt) << "the new key was not kept";
    previous->end_stream(false);
  }
}

// The new session starts clean: its lines carry its own language A, its seqnum starts at 1 with a
// segment opened at the keyed start, and its first partial goes out at once even though the last
// session's went out just before.
TEST_F(KeyedStartTest, TheNewSessionStartsWithEmptyTranscriptSubtitlesAndThrottle) {
  ASSERT_TRUE(keyed_start());
  auto first = connect(16000);
  advance_to(900);
  first->push_result(provider_result(R"({"tokens":[{"text":"Old","is_final":false}]})"));
  settle();
  advance_to(950);
  SessionSettings settings = default_settings();
  settings.lang_a = "pt-BR";
  ASSERT_TRUE(keyed_start(settings, "temp:key-2"));
  auto second = connect(16000, 1);
  second->push_result(provider_result(R"({"tokens":[{"text":"Nova","is_final":false}]})"));
  settle();
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         "connection connecting",
                         "connection connected",
                         R"(subtitle t+0 "Old")",
                         R"(result #1 t+0 partial "Old")",
                         "connection connecting",
                         "connection connected",
                         R"(subtitle t+950 [pt] "Nova")",
                         R"(result #1 t+950 partial "Nova")",
                     }));
}

}  // namespace
}  // namespace quillora::stt
