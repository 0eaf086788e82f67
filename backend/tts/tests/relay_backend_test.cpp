// The relay's text-to-speech back end against a scripted speech socket on 127.0.0.1: the
// conversation on the wire, every kind of reply script, the bounds, the proof's checks and
// secrecy, TLS with a certificate made at test time, and the deadlines under stall and drop in
// virtual time.

#include "backend/tts/relay_backend.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/text/base64.hpp"
#include "backend/tts/tests/relay_backend_fixture.hpp"
#include "testing/holding_server.hpp"
#include "testing/secret_list.hpp"

namespace quillora::tts {
namespace {

using namespace testing_support;

std::string base64_of(std::string_view text) {
  return text::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      text::k_base64_standard);
}

class RelayTtsBackendTest : public RelayBackendFixture {};

// The handshake to "/ws/tts" with the proof as bearer token, the one request frame, and after
// "audio_end" a close frame without a status code.
TEST_F(RelayTtsBackendTest, TheConversationOnTheWire) {
  m_relay->add_script({speech_request_arrived(), speech_audio_start("pcm_streaming"),
                       speech_audio_chunk(base64_of("abc")), speech_audio_chunk(base64_of("def")),
                       speech_audio_end()});
  auto relay = backend();
  EXPECT_EQ(relay->endpoint(), m_relay->url("/ws/tts"));
  const auto request = TtsRequest{"tts_0f0e0d0c-0000-4000-8000-00000000abcd", "Annyeong", "ko-KR",
                                  TtsOutputRoute::earphone};
  EXPECT_EQ(synthesize(relay, request), "wav:50:abcdef");

  ASSERT_TRUE(m_relay->wait_for_end(0, 10s));
  const auto seen = m_relay->connection(0);
  EXPECT_EQ(seen.target, "/ws/tts");
  EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + k_proof);
  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[0].kind, ws_frame_kind::text);
  EXPECT_EQ(seen.frames[0].payload,
            R"({"type":"synthesize","requestId":"tts_0f0e0d0c-0000-4000-8000-00000000abcd",)"
            R"("text":"Annyeong","languageCode":"ko-KR","voiceName":"ko-KR-Chirp3-HD-Achernar",)"
            R"("speakingRate":1.0,"volumeGainDb":16.0})");
  EXPECT_EQ(seen.frames[1].kind, ws_frame_kind::close);
  EXPECT_EQ(seen.frames[1].close_code, std::nullopt);
  EXPECT_TRUE(seen.script_errors.empty());
}

TEST_F(RelayTtsBackendTest, EachReplyScriptEndsAsItShould) {
  const auto other = [](std::string_view type, std::string_view extra = "") -> ws_script_step {
    return ws_step::send_text{R"({"type":")" + std::string(type) +
                              R"(","requestId":"tts_someone_else")" + std::string(extra) + "}"};
  };
  struct script_case {
    const char* name;
    std::vector<ws_script_step> replies;
    std::string outcome;
  };
  const std::vector<script_case> cases{
      {"pieces without a start are mp3",
       {speech_audio_chunk(base64_of("ab")), speech_audio_chunk(base64_of("c")),
        speech_audio_end()},
       "mp3:abc"},
      {"a null format is mp3",
       {speech_reply("audio_start", R"(,"format":null)"), speech_audio_chunk(base64_of("abc")),
        speech_audio_end()},
       "mp3:abc"},
      {"another format is passed on",
       {speech_audio_start("ogg"), speech_audio_chunk("eHk="), speech_audio_end()},
       "ogg:xy"},
      {"a later start drops what came before it",
       {speech_audio_start("ogg"), speech_audio_chunk(base64_of("abc")),
        speech_audio_start("pcm_streaming"), speech_audio_chunk(base64_of("def")),
        speech_audio_end()},
       "wav:47:def"},
      {"a chunk without data is an empty piece",
       {speech_reply("audio_chunk"), speech_audio_chunk(base64_of("abc")),
        speech_reply("audio_chunk", R"(,"data":null)"), speech_audio_end()},
       "mp3:abc"},
      {"no pieces in a format", {speech_audio_start("ogg"), speech_audio_end()}, "ogg:"},
      {"no pieces of raw PCM",
       {speech_audio_start("pcm_streaming"), speech_audio_end()},
       "wav:44:"},
      {"other requests' replies are disregarded",
       {other("error", R"(,"message":"not yours")"), other("shout"), other("audio_end"),
        speech_audio_chunk(base64_of("abc")), speech_audio_end()},
       "mp3:abc"},
      {"binary, ping and pong frames change nothing",
       {speech_audio_chunk(base64_of("a")), ws_step::send_binary{"\x01\x02"},
        ws_step::send_ping{"p"}, ws_step::send_pong{"q"}, speech_audio_chunk(base64_of("bc")),
        speech_audio_end()},
       "mp3:abc"},
      {"an error reply",
       {speech_audio_chunk(base64_of("a")), speech_reply("error", R"(,"message":"no voice")")},
       "error:tts_synthesis_failed:no voice"},
      {"an error reply without a message",
       {speech_reply("error")},
       "error:tts_synthesis_failed:TTS synthesis failed"},
      {"an unknown type",
       {speech_reply("audio_pause")},
       "error:tts_unknown_message:Unknown TTS response type"},
      {"a reply without requestId, even the end",
       {ws_step::send_text{R"({"type":"audio_end"})"}},
       "error:tts_invalid_message:Invalid TTS response: missing field `requestId` at line 1 "
       "column 19"},
      {"an array frame",
       {ws_step::send_text{R"(["audio_end","x"])"}},
       "error:tts_invalid_message:Invalid TTS response: invalid type: sequence, expected struct "
       "RawTtsResponse at line 1 column 0"},
      {"base64 without its padding",
       {speech_audio_chunk("YWI")},
       "error:tts_invalid_audio_chunk:Invalid TTS audio chunk: invalid length 3"},
      {"the relay closes before the end",
       {speech_audio_chunk(base64_of("abc")), ws_step::send_close{1000, "bye"}},
       "error:tts_connection_closed:TTS connection closed before audio_end"},
      {"the relay's close after the end loses nothing",
       {speech_audio_chunk(base64_of("abc")), speech_audio_end(), ws_step::send_close{1000, "bye"}},
       "mp3:abc"},
      {"a failing close after the end loses nothing",
       {speech_audio_chunk(base64_of("abc")), speech_audio_end(), ws_step::drop{}},
       "mp3:abc"},
  };
  auto relay = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ws_script_step> steps{speech_request_arrived()};
    steps.insert(steps.end(), c.replies.begin(), c.replies.end());
    m_relay->add_script(std::move(steps));
    EXPECT_EQ(synthesize(relay), c.outcome);
  }
}

// A break without the closing handshake loses the pieces, and nothing waits for the clock.
TEST_F(RelayTtsBackendTest, ADropIsAFailedResponseAtOnce) {
  m_relay->add_script(
      {speech_request_arrived(), speech_audio_chunk(base64_of("abc")), ws_step::drop{}});
  const auto outcome = synthesize(backend());
  EXPECT_TRUE(outcome.starts_with("error:tts_response_failed:")) << outcome;
}

TEST_F(RelayTtsBackendTest, OversizedRepliesEndTheSynthesis) {
  const std::string too_large = "error:tts_response_too_large:TTS response is too large";
  // One frame just over the 4 MiB a frame may hold.
  m_relay->add_script(
      {speech_request_arrived(), speech_audio_chunk(std::string(k_tts_max_frame_size, 'A'))});
  // Frames under that, which together bring more than 16 MiB of audio: 3 MB of audio each.
  const std::string piece = base64_of(std::string(3'000'000, 'x'));
  std::vector<ws_script_step> many{speech_request_arrived()};
  for (int i = 0; i < 6; ++i)
    many.push_back(speech_audio_chunk(piece));
  many.push_back(speech_audio_end());
  m_relay->add_script(std::move(many));
  // A start resets the count: 15 MB, a start, and 3 MB more are within the bound.
  std::vector<ws_script_step> restarted{speech_request_arrived()};
  for (int i = 0; i < 5; ++i)
    restarted.push_back(speech_audio_chunk(piece));
  restarted.push_back(speech_audio_start("mp3"));
  restarted.push_back(speech_audio_chunk(piece));
  restarted.push_back(speech_audio_end());
  m_relay->add_script(std::move(restarted));

  auto relay = backend();
  EXPECT_EQ(synthesize(relay), too_large);
  EXPECT_EQ(synthesize(relay), too_large);
  auto synthesis = start(relay);
  const auto clip = outcome(synthesis);
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_EQ(clip->bytes.size(), 3'000'000u);
}

TEST_F(RelayTtsBackendTest, TheConversationWorksOverTls) {
  m_relay.emplace(quillora::testing::get_test_certificates().localhost);
  m_relay->add_script({speech_request_arrived(), speech_audio_start("pcm_streaming"),
                       speech_audio_chunk(base64_of("abcd")), speech_audio_end()});
  auto relay = backend(m_relay->url("/"));
  EXPECT_TRUE(relay->endpoint().starts_with("wss://localhost:"));
  EXPECT_EQ(synthesize(relay), "wav:48:abcd");
  ASSERT_TRUE(m_relay->wait_for_end(0, 10s));
  EXPECT_EQ(m_relay->connection(0).header("authorization"), std::string("Bearer ") + k_proof);
}

// The proof becomes the header "Bearer <proof>" unless a byte of it is a control character other
// than the tab, in which case nothing is sent at all.
TEST_F(RelayTtsBackendTest, AProofWithAControlCharacterIsRefusedBeforeConnecting) {
  struct proof_case {
    const char* name;
    std::string proof;
    bool sent;
  };
  const std::vector<proof_case> cases{
      {"a line feed", "pRoOf-a\nb", false},
      {"a carriage return", "pRoOf-a\rb", false},
      {"a NUL", std::string("pRoOf-a\0b", 9), false},
      {"DEL", "pRoOf-a\x7f", false},
      {"an escape", "pRoOf-\x1b[0m", false},
      {"a tab", "pRoOf-a\tb", true},
      {"bytes past ASCII", "pRoOf-\xc3\xa9\xff", true},
  };
  std::size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sent)
      m_relay->add_script(
          {speech_request_arrived(), speech_audio_chunk(base64_of("ok")), speech_audio_end()});
    const auto outcome = synthesize(backend({}, c.proof));
    if (!c.sent) {
      EXPECT_EQ(outcome, "error:tts_proof_invalid:TTS authorization proof is invalid");
      EXPECT_EQ(m_relay->connection_count(), connections) << "a connection was made";
      continue;
    }
    EXPECT_EQ(outcome, "mp3:ok");
    ASSERT_TRUE(m_relay->wait_for_connections(++connections, 10s));
    EXPECT_TRUE(m_relay->connection(connections - 1).header("authorization") == "Bearer " + c.proof)
        << "the header was not the proof as given";
  }
}

TEST_F(RelayTtsBackendTest, AProofSourcesFailureIsTheSynthesissOwn) {
  const auto no_lease =
      error::AppError::create("proof_unavailable", "usage", "TTS requires an active usage lease",
                              false, "Sign in and start a new session");
  auto synthesis = start(backend({}, std::nullopt, no_lease));
  const auto failed = outcome(synthesis);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), no_lease);
  EXPECT_EQ(m_relay->connection_count(), 0u);
}

// The relay refuses the handshake and quotes the proof it was given, and the URL holds user
// information: no error text holds either.
TEST_F(RelayTtsBackendTest, ARefusedHandshakeNamesNoSecret) {
  quillora::testing::note_secret("sEcReT-user");
  quillora::testing::note_secret("sEcReT-pass");
  m_relay->add_refusal(401, std::string("bad proof ") + k_proof);
  const auto url = m_relay->url("/");
  auto relay = backend("ws://sEcReT-user:sEcReT-pass@" + url.substr(url.find("127.0.0.1")));
  const auto outcome = synthesize(relay);
  EXPECT_EQ(outcome, "error:tts_connect_failed:WebSocket handshake refused: HTTP 401 Unauthorized");
  EXPECT_EQ(outcome.find("pRoOf"), std::string::npos);
  EXPECT_EQ(outcome.find("sEcReT"), std::string::npos);
  ASSERT_TRUE(m_relay->wait_for_connections(1, 10s));
  // The user information never goes out; the proof is the one authorization sent.
  std::size_t authorizations = 0;
  for (const auto& [name, value] : m_relay->connection(0).headers) {
    EXPECT_EQ(value.find("sEcReT"), std::string::npos) << name;
    authorizations += name == "authorization" || name == "Authorization" ? 1 : 0;
  }
  EXPECT_EQ(authorizations, 1u);
}

// ---- deadlines and cancellation, in virtual time ----------------------------------------------

// A relay that takes the TCP connection and then says nothing, not even to the upgrade.
TEST_F(RelayTtsBackendTest, AStallInTheHandshakeTimesOutAtTenSeconds) {
  quillora::testing::holding_server silent(4096);
  const auto began = m_clock->steady_now();
  auto synthesis = start(backend("http://127.0.0.1:" + std::to_string(silent.port())));
  ASSERT_TRUE(silent.wait_for_bytes(1, 10s)) << "the upgrade request was not sent";
  ASSERT_TRUE(wait_for_sleeper_until(began + k_tts_synthesis_limit));
  m_clock->advance(k_tts_synthesis_limit - 1ns);
  EXPECT_TRUE(still_running(synthesis));
  m_clock->advance(1ns);
  EXPECT_EQ(describe(outcome(synthesis)),
            "error:tts_synthesis_timeout:TTS synthesis exceeded ten seconds");
}

TEST_F(RelayTtsBackendTest, AStallAfterTheStartTimesOutAtTenSecondsAndTheSocketIsDropped) {
  m_relay->add_script({speech_request_arrived(), speech_audio_start("pcm_streaming"),
                       speech_audio_chunk(base64_of("abc")), ws_step::stall{}});
  const auto began = m_clock->steady_now();
  auto synthesis = start(backend());
  ASSERT_TRUE(m_relay->wait_for_frames(0, 1, 10s));
  ASSERT_TRUE(wait_for_sleeper_until(began + k_tts_synthesis_limit));
  m_clock->advance(k_tts_synthesis_limit - 1ms);
  EXPECT_TRUE(still_running(synthesis));
  m_clock->advance(1ms);
  EXPECT_EQ(describe(outcome(synthesis)),
            "error:tts_synthesis_timeout:TTS synthesis exceeded ten seconds");
  ASSERT_TRUE(m_relay->wait_for_end(0, 10s)) << "the connection was kept";
  EXPECT_EQ(m_relay->connection(0).count(ws_frame_kind::close), 0u);
}

// Audio that comes late but within the ten seconds is a clip; the close after it has a second of
// its own even when that goes past the ten, and a relay silent to it costs nothing. The relay
// reads nothing until the test lets it (so it cannot answer the close), and replies to the
// request's id as the test knows it.
TEST_F(RelayTtsBackendTest, ARelaySilentAfterTheEndStillGivesTheClip) {
  const auto request = default_request();
  m_relay->add_script(
      {ws_step::stop_reading{}, ws_step::wait_release{},
       speech_reply_for(request.id, "audio_chunk", R"(,"data":")" + base64_of("abc") + "\""),
       speech_reply_for(request.id, "audio_end"), ws_step::wait_release{},
       ws_step::resume_reading{}});
  const auto began = m_clock->steady_now();
  auto synthesis = start(backend(), request);
  ASSERT_TRUE(m_relay->wait_for_connections(1, 10s));
  ASSERT_TRUE(wait_for_sleeper_until(began + k_tts_synthesis_limit));
  m_clock->advance(9500ms);
  m_relay->release(0);
  ASSERT_TRUE(wait_for_sleeper_until(m_clock->steady_now() + k_tts_close_limit))
      << "the close does not wait on the clock";
  m_clock->advance(k_tts_close_limit - 1ns);
  EXPECT_TRUE(still_running(synthesis));
  m_clock->advance(1ns);
  EXPECT_EQ(describe(outcome(synthesis)), "mp3:abc");
  // The relay now reads what the client sent: the request, the close frame, and the end of a
  // connection that was dropped after the close's second.
  m_relay->release(0);
  ASSERT_TRUE(m_relay->wait_for_end(0, 10s));
  const auto seen = m_relay->connection(0);
  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[1].kind, ws_frame_kind::close);
  EXPECT_TRUE(seen.script_errors.empty());
}

TEST_F(RelayTtsBackendTest, ACancelEndsTheSynthesisAtOnceWhereverItWaits) {
  const std::string cancelled = "error:tts_synthesis_cancelled:TTS synthesis was cancelled";
  {
    SCOPED_TRACE("while connecting");
    quillora::testing::holding_server silent(4096);
    auto relay = backend("http://127.0.0.1:" + std::to_string(silent.port()));
    auto synthesis = start(relay);
    ASSERT_TRUE(silent.wait_for_bytes(1, 10s));
    cancel(relay);
    EXPECT_EQ(describe(outcome(synthesis)), cancelled);
  }
  {
    SCOPED_TRACE("while receiving");
    m_relay->add_script(
        {speech_request_arrived(), speech_audio_chunk(base64_of("abc")), ws_step::stall{}});
    auto relay = backend();
    auto synthesis = start(relay);
    ASSERT_TRUE(m_relay->wait_for_frames(0, 1, 10s));
    cancel(relay);
    EXPECT_EQ(describe(outcome(synthesis)), cancelled);
    ASSERT_TRUE(m_relay->wait_for_end(0, 10s)) << "the connection was kept";
    EXPECT_EQ(m_relay->connection(0).count(ws_frame_kind::close), 0u);
  }
  {
    SCOPED_TRACE("while closing after the end");
    // The relay reads nothing, so it cannot answer the close.
    const auto id = default_request().id;
    m_relay->add_script(
        {ws_step::stop_reading{},
         speech_reply_for(id, "audio_chunk", R"(,"data":")" + base64_of("abc") + "\""),
         speech_reply_for(id, "audio_end")});
    auto relay = backend();
    auto synthesis = start(relay);
    ASSERT_TRUE(wait_for_sleeper_until(m_clock->steady_now() + k_tts_close_limit));
    cancel(relay);
    EXPECT_EQ(describe(outcome(synthesis)), cancelled);
  }
  {
    SCOPED_TRACE("a cancel between syntheses touches neither");
    m_relay->add_script(
        {speech_request_arrived(), speech_audio_chunk(base64_of("abc")), speech_audio_end()});
    auto relay = backend();
    cancel(relay);
    EXPECT_EQ(synthesize(relay), "mp3:abc");
  }
}

// Several syntheses of one back end at once, each on its own connection, and a cancel among them:
// every one ends, each with its own clip or the cancel.
TEST_F(RelayTtsBackendTest, ConcurrentSynthesesKeepToTheirOwnConnections) {
  constexpr int k_syntheses = 6;
  for (int i = 0; i < k_syntheses; ++i) {
    m_relay->add_script({speech_request_arrived(), ws_step::pause{std::chrono::milliseconds(5 * i)},
                         speech_audio_chunk(base64_of("clip")), speech_audio_end()});
  }
  auto relay = backend();
  std::vector<std::future<tts_result<TtsClip>>> syntheses;
  for (int i = 0; i < k_syntheses; ++i) {
    auto request = default_request();
    request.id = "tts_" + std::to_string(i);
    syntheses.push_back(start(relay, request));
  }
  cancel(relay);
  for (int i = 0; i < k_syntheses; ++i) {
    const auto got = outcome(syntheses[static_cast<std::size_t>(i)]);
    if (got) {
      EXPECT_EQ(got->id, "tts_" + std::to_string(i));
      EXPECT_EQ(describe(got), "mp3:clip");
    } else {
      EXPECT_EQ(got.error().code, "tts_synthesis_cancelled");
    }
  }
}

}  // namespace
}  // namespace quillora::tts
