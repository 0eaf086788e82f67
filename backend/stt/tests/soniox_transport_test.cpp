// The provider connection against the scripted fake provider (plain ws on 127.0.0.1, and one
// wss case): the frames it writes, how each way of ending reaches the consumer, the close, and
// the connect failures. Keepalive timing, back-pressure and the transport's lifetime are in
// soniox_writer_test.cpp.

#include "backend/stt/soniox_transport.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/stt/tests/transport_fixture.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;
namespace step = quillora::testing::ws_step;

// The connection writes two text frames on its own, the configuration and a keepalive, before it
// takes a command, so the three sends below become frames 2 to 4 and the wait is for five.
TEST_F(SonioxTransportTest, HandshakeCarriesTheKeyAndFramesComeInOrder) {
  auto transport = connect();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(run(transport->send_audio({0x01, 0x02, 0x03, 0x00})));
  ASSERT_TRUE(run(transport->finalize()));
  // Empty audio is not dropped: it must still go out, as a binary frame with no payload (frame 4
  // below).
  ASSERT_TRUE(run(transport->send_audio({})));
  // A send that succeeds has only handed its command to the writer; without this wait the snapshot
  // could be taken while frames are still on their way.
  ASSERT_TRUE(m_provider->wait_for_frames(0, 5, k_wait));

  const auto seen = m_provider->connection(0);
  EXPECT_EQ(seen.target, "/transcribe-websocket");
  std::vector<std::string> names;
  for (const auto& header : seen.headers)
    names.push_back(header.first);
  // Comparing the whole list fixes the order of the headers and also fails on an extra one.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Authorization"}));
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + k_key);

  ASSERT_EQ(seen.frames.size(), 5u);
  EXPECT_EQ(seen.frames[0].kind, frame_kind::text);
  EXPECT_EQ(seen.frames[0].payload, k_expected_config);
  EXPECT_EQ(seen.frames[1].kind, frame_kind::text);
  EXPECT_EQ(seen.frames[1].payload, R"({"type":"keepalive"})");
  EXPECT_EQ(seen.frames[2].kind, frame_kind::binary);
  // The length is given because the last byte is zero: built from the literal alone, the string
  // would stop there and hold three bytes instead of four.
  EXPECT_EQ(seen.frames[2].payload, std::string("\x01\x02\x03\x00", 4));
  EXPECT_EQ(seen.frames[3].kind, frame_kind::text);
  EXPECT_EQ(seen.frames[3].payload, R"({"type":"finalize"})");
  EXPECT_EQ(seen.frames[4].kind, frame_kind::binary);
  EXPECT_EQ(seen.frames[4].payload, "");
}

// The script's wait for four frames counts the configuration, the keepalive and two Pongs. It
// holds back the result and the Close until both Pongs are in, so the snapshot after the drain is
// sure to contain them.
TEST_F(SonioxTransportTest, PingIsAnsweredWithItsPayloadAndReachesNoConsumer) {
  m_provider->add_script({step::send_ping{"probe-7"}, step::wait_frames{4},
                          step::send_text{k_result_a}, step::send_close{}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  EXPECT_EQ(drain(transport), (std::vector<std::string>{"result:a", "ended"}));

  // The client library answers by itself as well; ours is the second Pong.
  const auto seen = m_provider->connection(0);
  // The Ping is sent without waiting for the first two frames, so the Pongs may arrive among them;
  // they are counted wherever they stand instead of being looked up by index.
  std::size_t pongs = 0;
  for (const auto& frame : seen.frames) {
    if (frame.kind == frame_kind::pong) {
      EXPECT_EQ(frame.payload, "probe-7");
      ++pongs;
    }
  }
  EXPECT_EQ(pongs, 2u);
}

// One row of the table below: a label for failure output, what the provider plays, and the exact
// list of events the consumer must then see.
struct ending_case {
  const char* name;
  std::vector<quillora::testing::ws_script_step> steps;
  std::vector<std::string> events;
};

// Each way the provider's side can end reaches the consumer as the end of the stream, while the
// transport is held throughout. Each script first lets the configuration and the keepalive
// arrive, so that no write of ours races the end.
TEST_F(SonioxTransportTest, EveryWayTheStreamEndsReachesTheConsumer) {
  // The padding alone is 1,048,576 bytes and the JSON around it adds 22, so the message is just
  // over the limit. It is well-formed, which leaves its size as the reason to refuse it.
  const std::string oversized = R"({"tokens":[],"pad":")" + std::string(1024 * 1024, 'x') + R"("})";
  // In these rows "ended" comes from a Close or an empty text frame, an error is itself the last
  // event with no "ended" after it, and a dropped connection adds no event at all. Where a script
  // sends another result after the ending, that result would show up if the reader had gone on. In
  // the last row the second message carries five tokens but the event shows four, since "<end>" is
  // not passed on as text.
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
    // The deadline is what ends the stall row, so it is kept short; the other rows end by what the
    // provider sends or does.
    auto transport = connect(1500ms);
    ASSERT_TRUE(transport);
    EXPECT_EQ(drain(transport), c.events);
    // Asking again after the end must return empty at once, not wait for another event or repeat
    // the last one.
    EXPECT_FALSE(run(transport->next_event())) << "the end is final";
    expect_refused(transport);
  }
}

// Covers both sources of error text: a message the provider sent, and a read failure raised on our
// own side.
TEST_F(SonioxTransportTest, ErrorTextsAreRedacted) {
  m_provider->add_script({step::send_text{
      R"({"error_code":401,"error_message":"Key temp:leaked-key-9 refused; Authorization: Bearer temp:leaked-key-9"})"}});
  auto transport = connect();
  ASSERT_TRUE(transport);
  const auto e = next_error(transport);
  // The code is built from the provider's number, so 401 gives "soniox_401" just as 503 gives
  // "soniox_503" in the table above.
  EXPECT_EQ(e.code, "soniox_401");
  // The two occurrences are cut differently: a bare key keeps its "temp:" prefix, while everything
  // after "Authorization:" goes, the scheme included.
  EXPECT_EQ(e.message, "Key temp:[REDACTED] refused; Authorization: [REDACTED]");
  EXPECT_EQ(e.source, "stt");
  EXPECT_TRUE(e.recoverable);
  // A 401 asks for a new key, unlike the read failure below, where reconnecting is enough.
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
  // The wording of this message is left open; it only has to exist and must not contain the start
  // of the key.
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
  // Asked only after the end was seen: before that, a second Close could still be accepted into
  // the queue instead of being refused.
  auto again = run(transport->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "stt_not_connected");
  expect_refused(transport);

  // Letting go of the transport and waiting for the connection's end makes the snapshot final, so
  // a late frame could not slip in after the count.
  transport.reset();
  ASSERT_TRUE(m_provider->wait_for_end(0, k_wait));
  const auto seen = m_provider->connection(0);
  // Configuration, keepalive, the audio byte 7 and the Close make four; a fifth frame would mean
  // the audio sent after the Close had been written.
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
  // Nothing will answer the Close, so this deadline decides how long the test waits for the drop.
  o.close_timeout = 200ms;
  auto transport = connect_with(std::move(o));
  ASSERT_TRUE(transport);
  ASSERT_TRUE(run(transport->close()));
  // The events are not compared as a whole, because only the absence of a write failure matters
  // here.
  const auto seen = drain(transport);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error:stt_write_failed"), 0)
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(run(transport->next_event())) << "the end is final";
  auto again = run(transport->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "stt_not_connected");

  // The writer on its own, where no reader's end can hide what it reports.
  m_provider->add_script({step::stop_reading{}});
  // The first script went to the first connection, so this second socket gets its own, along with
  // the same short close deadline.
  net::websocket_options socket_options;
  socket_options.close_timeout = 200ms;
  auto socket = open_socket(std::move(socket_options));
  ASSERT_TRUE(socket);
  const auto writer = run_writer(std::move(socket), SttCommand{SttCommand::Close{}});
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(writer.events.empty()) << describe(writer.events.front());
  EXPECT_FALSE(writer.connected);
}

// A Close command on a connection that is already broken: the write fails, and that is reported.
TEST_F(SonioxTransportTest, CloseOnABrokenConnectionIsAWriteFailure) {
  auto socket = open_socket();
  ASSERT_TRUE(socket);
  // Aborting before the writer starts makes its very first write fail, in contrast to the case
  // above, where the Close went out and merely stayed unanswered.
  socket->abort();
  const auto writer = run_writer(std::move(socket), SttCommand{SttCommand::Close{}});
  // Exactly one event is required before front() is used below, and the null check on get_if
  // guards the reads of the error's fields.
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

// The refusal text contains a key. The exact comparison of the message shows that only the HTTP
// status is reported and none of that text.
TEST_F(SonioxTransportTest, RefusedHandshakeIsAConnectFailure) {
  m_provider->add_refusal(401, "bad key temp:fixture-key-1");
  auto connected = try_connect(options());
  // Stops the test if the connection succeeded, since error() may be read only when there is no
  // value.
  ASSERT_FALSE(connected);
  const auto& e = connected.error();
  EXPECT_EQ(e.code, "stt_connect_failed");
  EXPECT_EQ(e.message, "WebSocket handshake refused: HTTP 401 Unauthorized");
  EXPECT_EQ(e.source, "stt");
  EXPECT_TRUE(e.recoverable);
  EXPECT_EQ(e.suggested_action, "Reconnect the STT session");
}

TEST_F(SonioxTransportTest, UnusableAddressesFailBeforeAnyFrame) {
  // Three different causes share one error code: plain ws to a host that is not loopback, text
  // that is no URL, and a loopback port where no provider listens.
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
  // The provider belongs to this test alone, so zero means that none of the three attempts reached
  // it.
  EXPECT_EQ(m_provider->connection_count(), 0u);
}

TEST_F(SonioxTransportTest, SecureProviderWithTheTestAnchor) {
  const auto& certificates = quillora::testing::get_test_certificates();
  // Replaces the fixture's plain provider before options() is called, so that the options describe
  // the new one; its connections count from 0 again.
  m_provider.emplace(certificates.localhost);
  auto trusted = options();
  // The anchor is the authority that issued the certificate, not the server's own certificate, so
  // the chain is really verified.
  trusted.tls.extra_trust_anchor_pem = certificates.authority_pem;
  auto transport = connect_with(std::move(trusted));
  ASSERT_TRUE(transport);
  // Without this wait frames[0] might not exist yet.
  ASSERT_TRUE(m_provider->wait_for_frames(0, 2, k_wait));
  EXPECT_EQ(m_provider->connection(0).frames[0].payload, k_expected_config);

  auto refused = try_connect(options());  // no anchor: the certificate is not trusted
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "stt_connect_failed");
  // The same options without the anchor must fail for the certificate; checking the text keeps
  // some other connect failure from passing as this one.
  EXPECT_NE(refused.error().message.find("not trusted"), std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace quillora::stt
