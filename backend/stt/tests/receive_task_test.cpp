// The receive task against a scripted transport in virtual time: provider frames in, the whole
// list of events a subscriber sees out (results with seqnum, segment time and finality, subtitle
// lines, connection changes, errors) together with the finalize requests the transport received,
// in the order they happened.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/stt/stt_errors.hpp"
#include "testing/manager_fixture.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;

// One provider frame, or the end of the stream, at a time after the connection opened.
struct frame {
  std::int64_t at_ms;
  std::string json;  // empty: no frame
};

class ReceiveTaskTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyed_start());
    m_transport = connect(16000);
    settle();
    ASSERT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection connected"}));
  }

  // Plays the frames at their times, then lets every window pass; returns what was published.
  std::vector<std::string> play(const std::vector<frame>& frames) {
    for (const frame& f : frames) {
      advance_to(f.at_ms);
      if (!f.json.empty()) {
        m_transport->push_result(provider_result(f.json));
      }
      settle();
    }
    advance_to(frames.empty() ? 1000 : frames.back().at_ms + 1000);
    return drain();
  }

  std::shared_ptr<fake_transport> m_transport;
};

TEST_F(ReceiveTaskTest, EndpointFlow) {
  const auto seen = play({
      {0,
       R"({"tokens":[{"text":"What's","is_final":false},{"text":" the","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":600})"},
      {300,
       R"({"tokens":[{"text":"What's","is_final":false},{"text":" the","is_final":false},{"text":" weather","is_final":false},{"text":"?","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":1200})"},
      {600,
       R"({"tokens":[{"text":"What's","is_final":true},{"text":" the","is_final":true},{"text":" weather","is_final":true},{"text":"?","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":1300,"total_audio_proc_ms":1300})"},
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(subtitle t+0 "What's the")",
                      R"(result #1 t+0 partial "What's the")",
                      R"(subtitle t+0 "What's the weather?")",
                      R"(result #2 t+0 partial "What's the weather?")",
                      "frame finalize",
                      R"(subtitle t+0 "What's the weather?")",
                      R"(result #3 t+0 partial "What's the weather?")",
                      R"(subtitle t+0 "What's the weather?" final)",
                      R"(result #4 t+0 final "What's the weather?")",
                  }));
  EXPECT_EQ(m_transport->finalize_count(), 1u);
}

TEST_F(ReceiveTaskTest, FinalizeThenFinMarkerThenALoneEndMarker) {
  const auto seen = play({
      {0,
       R"({"tokens":[{"text":"Turn","is_final":false},{"text":" left.","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":700})"},
      {300,
       R"({"tokens":[{"text":"Turn","is_final":true},{"text":" left.","is_final":true},{"text":"<fin>","is_final":true}],"final_audio_proc_ms":760,"total_audio_proc_ms":760})"},
      {600,
       R"({"tokens":[{"text":"<end>","is_final":true}],"final_audio_proc_ms":760,"total_audio_proc_ms":760})"},
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(subtitle t+0 "Turn left.")",
                      R"(result #1 t+0 partial "Turn left.")",
                      R"(frame finalize)",
                      R"(subtitle t+0 "Turn left.")",
                      R"(result #2 t+0 partial "Turn left.")",
                      R"(subtitle t+0 "Turn left." final)",
                      R"(result #3 t+0 final "Turn left.")",
                  }));
}

TEST_F(ReceiveTaskTest, TwoWayTranslation) {
  const auto seen = play({
      {0,
       R"({"tokens":[{"text":"Hello","is_final":false,"language":"en","translation_status":"original"},{"text":" everyone,","is_final":false,"language":"en","translation_status":"original"}],"final_audio_proc_ms":0,"total_audio_proc_ms":900})"},
      {300,
       R"({"tokens":[{"text":"Hello","is_final":true,"language":"en","translation_status":"original"},{"text":" everyone,","is_final":true,"language":"en","translation_status":"original"},{"text":"Hola","is_final":true,"language":"es","translation_status":"translation","source_language":"en"},{"text":" a todos,","is_final":true,"language":"es","translation_status":"translation","source_language":"en"}],"final_audio_proc_ms":950,"total_audio_proc_ms":950})"},
      {600,
       R"({"tokens":[{"text":"<end>","is_final":true}],"final_audio_proc_ms":1100,"total_audio_proc_ms":1100})"},
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                R"(subtitle t+0 "Hello everyone,")",
                R"(result #1 t+0 partial "Hello everyone,")",
                R"(subtitle t+0 "Hello everyone,")",
                R"(result #2 t+0 partial "Hello everyone,")",
                R"(subtitle t+0 "Hello everyone," -> es "Hola a todos,")",
                R"(result #3 t+0 partial es "Hola a todos,")",
                R"(subtitle t+0 "Hello everyone," -> es "Hola a todos," final)",
                R"(result #4 t+0 final "Hello everyone,")",
                R"(subtitle t+0 "Hello everyone," -> es "Hola a todos," final cue "Hola a todos,")",
                R"(result #5 t+0 final es "Hola a todos,")",
            }));
}

TEST_F(ReceiveTaskTest, EndOfStreamByFinishedResult) {
  const auto seen = play({
      {0,
       R"({"tokens":[{"text":"Bye","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":400})"},
      {300,
       R"({"tokens":[{"text":"Bye","is_final":true},{"text":".","is_final":true}],"final_audio_proc_ms":520,"total_audio_proc_ms":520})"},
      {600, R"({"tokens":[],"final_audio_proc_ms":520,"total_audio_proc_ms":520,"finished":true})"},
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(subtitle t+0 "Bye")",
                      R"(result #1 t+0 partial "Bye")",
                      R"(subtitle t+0 "Bye.")",
                      R"(result #2 t+0 partial "Bye.")",
                      R"(subtitle t+0 "Bye." final)",
                      R"(result #3 t+0 final "Bye.")",
                  }));
}

// The running text is every final token so far followed by the latest result's non-final ones,
// also when one result holds both and when a later result carries fewer tokens.
TEST_F(ReceiveTaskTest, FinalsMixedWithNonFinalsAndFewerTokens) {
  const auto seen = play({
      {0,
       R"({"tokens":[{"text":"Good","is_final":true},{"text":" mor","is_final":false},{"text":"ning","is_final":false}]})"},
      {300,
       R"({"tokens":[{"text":" morning","is_final":true},{"text":" every","is_final":false}]})"},
      {600, R"({"tokens":[{"text":" all","is_final":false}]})"},
      {900,
       R"({"tokens":[{"text":" all","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":900})"},
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(subtitle t+0 "Good morning")",
                      R"(result #1 t+0 partial "Good morning")",
                      R"(subtitle t+0 "Good morning every")",
                      R"(result #2 t+0 partial "Good morning every")",
                      R"(subtitle t+0 "Good morning all")",
                      R"(result #3 t+0 partial "Good morning all")",
                      R"(subtitle t+0 "Good morning all")",
                      R"(result #4 t+0 partial "Good morning all")",
                      R"(subtitle t+0 "Good morning all" final)",
                      R"(result #5 t+0 final "Good morning all")",
                  }));
}

TEST_F(ReceiveTaskTest, TranslationsPerLanguage) {
  const auto seen = play({
      {0,
       R"({"tokens":[{"text":"Hi","is_final":true},{"text":" Hallo","is_final":true,"translation_status":"translation","language":"de"},{"text":"Hola","is_final":false,"translation_status":"translation","language":"es"},{"text":"?","is_final":true,"translation_status":"translation"}]})"},
      {300,
       R"({"tokens":[{"text":" amigos","is_final":false,"translation_status":"translation","language":"es"},{"text":"<end>","is_final":true}],"final_audio_proc_ms":300})"},
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(subtitle t+0 "Hi")",
                      R"(result #1 t+0 partial "Hi")",
                      R"(subtitle t+0 "Hi" -> de " Hallo")",
                      R"(subtitle t+0 "Hi" -> es "Hola")",
                      R"(subtitle t+0 "Hi" -> unknown "?")",
                      R"(result #4 t+0 partial unknown "?")",
                      R"(subtitle t+0 "Hi" -> de " Hallo")",
                      R"(subtitle t+0 "Hi" -> es " amigos")",
                      R"(subtitle t+0 "Hi" -> de " Hallo" final)",
                      R"(result #7 t+0 final "Hi")",
                      R"(subtitle t+0 "Hi" -> de " Hallo" final cue " Hallo")",
                      R"(result #8 t+0 final de " Hallo")",
                      R"(subtitle t+0 "Hi" -> unknown "?" final cue "?")",
                      R"(result #9 t+0 final unknown "?")",
                  }));
}

// The provider may translate a sentence after its end marker: the translation belongs to the
// closed line, whose subtitle then gets it, final, with its speech cue.
TEST_F(ReceiveTaskTest, TranslationAfterTheEndMarker) {
  const auto seen = play({
      {100,
       R"({"tokens":[{"text":"Good","is_final":true},{"text":" morning.","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":800})"},
      {300,
       R"({"tokens":[{"text":"Buenos","is_final":true,"translation_status":"translation","language":"es"},{"text":" dias.","is_final":true,"translation_status":"translation","language":"es"}],"final_audio_proc_ms":800})"},
      {600, R"({"tokens":[{"text":"Next","is_final":false}],"final_audio_proc_ms":800})"},
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                R"(subtitle t+0 "Good morning.")",
                R"(result #1 t+0 partial "Good morning.")",
                R"(subtitle t+0 "Good morning." final)",
                R"(result #2 t+0 final "Good morning.")",
                R"(subtitle t+0 "Good morning." -> es "Buenos dias." final cue "Buenos dias.")",
                R"(result #3 t+0 final es "Buenos dias.")",
                R"(subtitle t+100 "Next")",
                R"(result #4 t+100 partial "Next")",
            }));
}

// A result that only repeats audio a closed segment covered is dropped; one at 0 ms never is.
TEST_F(ReceiveTaskTest, RepeatedAllFinalResultsAreDropped) {
  const auto seen = play({
      {100,
       R"({"tokens":[{"text":"One.","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":500})"},
      {300, R"({"tokens":[{"text":"One.","is_final":true}],"final_audio_proc_ms":500})"},
      {600, R"({"tokens":[{"text":"Two","is_final":true}],"final_audio_proc_ms":0})"},
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(subtitle t+0 "One.")",
                      R"(result #1 t+0 partial "One.")",
                      R"(subtitle t+0 "One." final)",
                      R"(result #2 t+0 final "One.")",
                      R"(subtitle t+100 "Two")",
                      R"(result #3 t+100 partial "Two")",
                  }));
}

constexpr const char* k_partial_hello =
    R"({"tokens":[{"text":"Hello","is_final":false}],"total_audio_proc_ms":300})";

// The provider ends the stream of the current connection (a Close frame or an empty Text frame
// gives the Ended marker; a dropped socket the reader's plain end): the session learns that its
// single-use connection is gone. The open text stays unpublished.
TEST_F(ReceiveTaskTest, AStreamThatEndsWhileCurrentFailsTheConnection) {
  for (const bool with_marker : {true, false}) {
    SCOPED_TRACE(with_marker ? "Ended marker" : "reader's end");
    if (!with_marker) {
      ASSERT_TRUE(keyed_start());
      m_transport = connect(16000, 1);
      settle();
      (void)drain();
    }
    m_transport->push_result(provider_result(k_partial_hello));
    settle();
    m_transport->end_stream(with_marker);
    settle();
    const auto seen = drain();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
              (std::vector<std::string>{"connection failed", "error single_use_key_disconnected"}));
    EXPECT_EQ(seen.size(), 4u);  // the partial's subtitle and result before them
    EXPECT_EQ(run(m_manager->connection_state()), SttConnectionState::failed);
    EXPECT_EQ(run(m_manager->connection_failure()), single_use_key_disconnected());
    EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  }
  ASSERT_TRUE(run(m_manager->stop()));
  EXPECT_EQ(run(m_manager->connection_failure()), std::nullopt);
}

// A stream whose connection the manager already let go of ends silently: after a stop (closed
// set, generation moved on) and after a newer key (generation moved on, not closed).
TEST_F(ReceiveTaskTest, AStreamTheManagerLetGoOfEndsSilently) {
  ASSERT_TRUE(run(m_manager->stop()));  // the fake answers the Close: the stream ends
  settle();
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection disconnected"}));
  EXPECT_EQ(m_transport->close_count(), 1u);

  ASSERT_TRUE(keyed_start());
  auto second = connect(16000, 1);
  settle();
  (void)drain();
  ASSERT_TRUE(keyed_start(default_settings(), "temp:key-2"));  // closes `second`
  settle();
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting"}));
  EXPECT_EQ(second->close_count(), 1u);
  EXPECT_EQ(run(m_manager->connection_state()), SttConnectionState::connecting);
}

TEST_F(ReceiveTaskTest, ProviderErrorsArePublishedAsTheyCome) {
  m_transport->push(SttTransportEvent{
      SttTransportEvent::Error{soniox_provider_error("401", std::string("Invalid API key"))}});
  m_transport->end_stream(false);  // the reader ends after forwarding an error
  settle();
  EXPECT_EQ(drain(), (std::vector<std::string>{"error soniox_401", "connection failed",
                                               "error single_use_key_disconnected"}));
}

TEST_F(ReceiveTaskTest, AFailedFinalizeIsPublishedAndChangesNothingElse) {
  m_transport->fail_finalize(stt_not_connected());
  const auto seen = play({
      {0, R"({"tokens":[{"text":"Stop.","is_final":false}]})"},
      {300, R"({"tokens":[{"text":"Stop.","is_final":false}]})"},
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(subtitle t+0 "Stop.")",
                      R"(result #1 t+0 partial "Stop.")",
                      "frame finalize",
                      "error stt_not_connected",
                      R"(subtitle t+0 "Stop.")",
                      R"(result #2 t+0 partial "Stop.")",
                  }));
  EXPECT_EQ(m_transport->finalize_count(), 1u);
  EXPECT_EQ(run(m_manager->connection_state()), SttConnectionState::connected);
}

// Once the manager no longer holds the connection as connected, a sentence end asks nobody to
// finalise, and what the stream of the stopped connection still delivers until it ends reaches
// nobody.
TEST_F(ReceiveTaskTest, NoFinalizeIsSentOnAConnectionNoLongerCurrent) {
  m_transport->set_close_mode(fake_transport::close_mode::never);
  auto stopping = start(stt_stop_task(m_manager));
  ASSERT_TRUE(quillora::testing::poll_until(
      k_settle_limit,
      [&] { return m_transport->close_count() == 1 && m_clock->sleeper_count() == 1; }, 1ms));
  advance_to(800);
  ASSERT_EQ(stopping.wait_for(k_settle_limit), std::future_status::ready);
  EXPECT_EQ(stopping.get().error().code, "stt_close_timeout");
  m_transport->push_result(provider_result(R"({"tokens":[{"text":"Late.","is_final":false}]})"));
  settle();
  EXPECT_EQ(drain(),
            (std::vector<std::string>{"connection disconnected", "error stt_close_timeout"}));
  EXPECT_EQ(m_transport->finalize_count(), 0u);
}

// Nothing of a stopped connection follows its Connection(disconnected): not what the provider
// still sends while the close is under way (up to the close limit), with a line whose speech cue
// would reach the speech queue, nor a partial that the throttle would park afterwards, nor the
// partial parked before the stop.
TEST_F(ReceiveTaskTest, NothingOfAStoppedConnectionFollowsItsDisconnection) {
  m_transport->set_close_mode(fake_transport::close_mode::never);
  m_transport->push_result(provider_result(k_partial_hello));  // out at once
  settle();
  advance_to(50);
  m_transport->push_result(
      provider_result(R"({"tokens":[{"text":"Hello there","is_final":false}]})"));  // parked
  settle();
  auto stopping = start(stt_stop_task(m_manager));
  // The close deadline and the parked partial's flush sleep on the clock.
  ASSERT_TRUE(quillora::testing::poll_until(
      k_settle_limit,
      [&] { return m_transport->close_count() == 1 && m_clock->sleeper_count() == 2; }, 1ms));
  m_transport->push_result(provider_result(R"({"tokens":[{"text":"Late","is_final":false}]})"));
  settle();
  m_transport->push_result(provider_result(
      R"({"tokens":[{"text":"Late line.","is_final":true},)"
      R"({"text":"Tarde.","is_final":true,"language":"es","translation_status":"translation"},)"
      R"({"text":"<end>","is_final":true}],"final_audio_proc_ms":900})"));
  settle();
  advance_to(850);  // every window has passed; the close has run out of time
  ASSERT_EQ(stopping.wait_for(k_settle_limit), std::future_status::ready);
  EXPECT_EQ(stopping.get().error().code, "stt_close_timeout");
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"(subtitle t+0 "Hello")",
                         R"(result #1 t+0 partial "Hello")",
                         R"(subtitle t+0 "Hello there")",
                         "connection disconnected",
                         "error stt_close_timeout",
                     }));
  EXPECT_EQ(m_transport->finalize_count(), 0u);
}

}  // namespace
}  // namespace quillora::stt
