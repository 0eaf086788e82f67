// The WebSocket client against the scripted fake provider (plain ws on 127.0.0.1).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include "backend/net/tests/net_test_support.hpp"
#include "backend/net/websocket_connection.hpp"
#include "testing/fake_provider.hpp"

namespace quillora::net::testing_support {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using connection_ptr = std::shared_ptr<websocket_connection>;
using kind = websocket_event_kind;
namespace step = quillora::testing::ws_step;

// Bounds the waits for the provider's own record to catch up. It is not passed to run(), so it
// does not limit the client's reads and writes.
constexpr milliseconds k_wait{5000};

// GoogleTest builds a new fixture object for each test, so scripts and recorded connections start
// afresh and connection(0) is the first connection the test itself opened.
class WebSocketTest : public ::testing::Test, public client_fixture {
 protected:
  // Opens a connection to the provider's socket path. A failure is recorded but does not stop the
  // test, and the result is then null, so callers assert the pointer before using it. Tests that
  // expect a refused connect call websocket_connection::connect directly instead.
  connection_ptr connect(std::vector<http_header> headers = {}, websocket_options options = {}) {
    auto connected = run(websocket_connection::connect(
        executor(), boost::urls::url(m_provider.url("/transcribe-websocket")), std::move(headers),
        std::move(options)));
    EXPECT_TRUE(connected) << connected.error();
    return connected ? *connected : nullptr;
  }

  // Runs one read to its end and returns one event. Order matters to callers: each call takes the
  // next event of the stream.
  websocket_event read(const connection_ptr& connection) { return run(connection->read()); }

  // Takes the result of a finished write. A failure is recorded without ending the test, so the
  // checks after it still run.
  void expect_write(boost::system::result<void, net_error> written) {
    EXPECT_TRUE(written) << written.error();
  }

  // As a member of the derived class it is destroyed before the client_fixture base. Scripts must
  // be added before connect() for the connection that is to play them.
  quillora::testing::fake_provider m_provider;
};

TEST_F(WebSocketTest, HandshakeCarriesExactlyTheCallersHeadersAfterTheUpgradeHeaders) {
  auto connection = connect({make_sensitive_header("Authorization", "Bearer temp:key-1"),
                             make_header("X-Client", "quillora")});
  ASSERT_TRUE(connection);
  // The client's connect finishing says nothing about the provider's record, so wait for that
  // before copying it.
  ASSERT_TRUE(m_provider.wait_for_connections(1, k_wait));
  const quillora::testing::ws_recorded_connection seen = m_provider.connection(0);
  EXPECT_EQ(seen.target, "/transcribe-websocket");

  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) {
    names.push_back(name);
  }
  // Comparing the whole list checks order and completeness at once: a sixth upgrade header, such
  // as a User-Agent, or a caller's header moved forward would fail here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version", "Authorization", "X-Client"}));
  // The port belongs in Host because the provider does not listen on the default port of ws.
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(m_provider.port()));
  EXPECT_EQ(seen.header("Authorization"), "Bearer temp:key-1");
  EXPECT_EQ(seen.header("X-Client"), "quillora");
  EXPECT_EQ(seen.header("Sec-WebSocket-Version"), "13");
}

TEST_F(WebSocketTest, TextAndBinaryMessagesGoBothWaysUnchanged) {
  // The length is given because the first byte is zero; built from the bare literal, the string
  // would end before its first character.
  const std::string binary_back("\x00\x01\xff\x7f", 4);
  // The provider holds its replies until three client frames have arrived. Once the first reply is
  // read below, the record is known to contain all three writes.
  m_provider.add_script({step::wait_frames{3}, step::send_text{"{\"tokens\":[]}"},
                         step::send_binary{binary_back}, step::send_text{""}});
  auto connection = connect();
  ASSERT_TRUE(connection);
  expect_write(run(connection->write_text(R"({"type":"keepalive"})")));
  expect_write(run(connection->write_binary({0x10, 0x00, 0xfe})));
  // An empty message must still travel as a frame of its own; it is the third one the script waits
  // for.
  expect_write(run(connection->write_binary({})));

  websocket_event text = read(connection);
  EXPECT_EQ(text.kind, kind::text);
  EXPECT_EQ(text.payload, "{\"tokens\":[]}");
  websocket_event binary = read(connection);
  EXPECT_EQ(binary.kind, kind::binary);
  EXPECT_EQ(binary.payload, binary_back);
  websocket_event empty = read(connection);
  EXPECT_EQ(empty.kind, kind::text);
  EXPECT_EQ(empty.payload, "");

  // No wait is needed here, since the replies already read were sent only after these frames had
  // been counted.
  const auto frames = m_provider.connection(0).frames;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, quillora::testing::ws_frame_kind::text);
  EXPECT_EQ(frames[0].payload, R"({"type":"keepalive"})");
  EXPECT_EQ(frames[1].kind, quillora::testing::ws_frame_kind::binary);
  EXPECT_EQ(frames[1].payload, std::string("\x10\x00\xfe", 3));
  EXPECT_EQ(frames[2].kind, quillora::testing::ws_frame_kind::binary);
  EXPECT_EQ(frames[2].payload, "");
}

TEST_F(WebSocketTest, ReaderSeesAPingAndTheWriterAnswersWithTheSamePayload) {
  // Both Pongs count towards wait_frames{2}: Beast's automatic one and the one written below. The
  // text "after" is therefore sent only when the two have arrived, which makes the count of Pongs
  // below free of races.
  m_provider.add_script(
      {step::send_ping{"ping-42"}, step::wait_frames{2}, step::send_text{"after"}});
  auto connection = connect();
  ASSERT_TRUE(connection);
  websocket_event ping = read(connection);
  // A Ping is handed to the reader as an event of its own, with its payload, so that the writer
  // can echo it.
  ASSERT_EQ(ping.kind, kind::ping);
  EXPECT_EQ(ping.payload, "ping-42");
  expect_write(run(connection->write_pong(ping.payload)));
  EXPECT_EQ(read(connection).payload, "after");

  // Beast answers the Ping by itself as well, so the server sees two Pongs, both with P.
  const auto seen = m_provider.connection(0);
  ASSERT_EQ(seen.count(quillora::testing::ws_frame_kind::pong), 2u);
  for (const auto& frame : seen.frames) {
    EXPECT_EQ(frame.payload, "ping-42");
  }
}

TEST_F(WebSocketTest, ClientCloseSendsOneCloseFrameWithoutCodeOrReason) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  expect_write(run(connection->write_close()));
  // The provider's connection must have ended before its frames are counted, or a second Close
  // frame could arrive after the check.
  ASSERT_TRUE(m_provider.wait_for_end(0, k_wait));
  const auto frames = m_provider.connection(0).frames;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, quillora::testing::ws_frame_kind::close);
  // A Close frame may have an empty body, which is different from carrying code 1000; the absent
  // optional tells them apart.
  EXPECT_FALSE(frames[0].close_code);
  EXPECT_EQ(frames[0].payload, "");

  // The server's answer completes the handshake; the reader sees it and a clean end.
  websocket_event answer = read(connection);
  EXPECT_EQ(answer.kind, kind::close);
  websocket_event end = read(connection);
  EXPECT_EQ(end.kind, kind::end_of_stream);
  EXPECT_TRUE(end.clean);
  // The end is lasting: another read gives end_of_stream again instead of waiting or failing in a
  // new way.
  EXPECT_EQ(read(connection).kind, kind::end_of_stream);

  // After the closing handshake both a second Close and a text message are refused with `closed`,
  // so callers can tell a late write from a failed one.
  auto again = run(connection->write_close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, net_error_kind::closed);
  auto text = run(connection->write_text("late"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, net_error_kind::closed);
}

TEST_F(WebSocketTest, ServerCloseReachesTheReaderWithItsCodeOrWithout) {
  struct close_case {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  // Each case gets its own script and its own connection, because a Close ends the connection it
  // was sent on.
  for (const close_case& c : {close_case{1000, "bye"}, close_case{std::nullopt, ""},
                              close_case{4001, "provider error"}}) {
    m_provider.add_script({step::send_text{"last"}, step::send_close{c.code, c.reason}});
    auto connection = connect();
    ASSERT_TRUE(connection);
    EXPECT_EQ(read(connection).payload, "last");
    websocket_event close = read(connection);
    ASSERT_EQ(close.kind, kind::close);
    // Both sides are optionals, so for the case without a code a made-up number such as 1005 would
    // fail the comparison.
    EXPECT_EQ(close.close_code, c.code);
    EXPECT_EQ(close.payload, c.reason);
    websocket_event end = read(connection);
    EXPECT_EQ(end.kind, kind::end_of_stream);
    EXPECT_TRUE(end.clean);
    // The client may not start a close of its own once the peer's Close has been handled; the
    // attempt is reported as `closed`.
    auto late = run(connection->write_close());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, net_error_kind::closed);
  }
}

TEST_F(WebSocketTest, DroppedConnectionIsAnEndWithoutCloseNotAReadError) {
  // The text before the drop shows that data already sent is still delivered and that the loss
  // shows up only on the next read.
  m_provider.add_script({step::send_text{"one"}, step::drop{}});
  auto connection = connect();
  ASSERT_TRUE(connection);
  EXPECT_EQ(read(connection).payload, "one");
  websocket_event end = read(connection);
  ASSERT_EQ(end.kind, kind::end_of_stream);
  // The event kind is the same as after a proper close; `clean` and `error` are what tell a lost
  // connection from a finished one.
  EXPECT_FALSE(end.clean);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->kind, net_error_kind::connection_lost) << *end.error;
}

TEST_F(WebSocketTest, BrokenFrameFromThePeerIsAReadError) {
  struct row {
    const char* name;
    std::string frames;
    const char* says;  // part of the error's text, or empty
  };
  // The lengths are explicit because the second row ends in a zero byte. That row sends '-' and
  // 0xC3, the first byte of a two-byte UTF-8 character, in an unfinished text frame; the empty
  // last frame then ends the message without the second byte.
  const std::vector<row> rows{
      {"a frame with the reserved opcode 3", std::string("\x83\x01x", 3), ""},
      // Beast passes a message whose empty last frame leaves its text inside a character.
      {"a text message ending inside a character, with an empty last frame",
       std::string("\x01\x02-\xc3\x80\x00", 6), "is not valid UTF-8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The valid text comes first, so the error is shown to belong to the broken frame and not to
    // the connection's start.
    m_provider.add_script({step::send_text{"before"}, step::send_raw{r.frames}});
    auto connection = connect();
    ASSERT_TRUE(connection);
    EXPECT_EQ(read(connection).payload, "before");
    websocket_event failed = read(connection);
    ASSERT_EQ(failed.kind, kind::error) << failed.payload;
    EXPECT_EQ(failed.error->kind, net_error_kind::receive_failed) << *failed.error;
    EXPECT_NE(failed.error->message.find(r.says), std::string::npos) << *failed.error;
    // A read error is reported once; the stream is then over.
    EXPECT_EQ(read(connection).kind, kind::end_of_stream);
  }
}

TEST_F(WebSocketTest, MessageSizeLimitAcceptsTheMaximumAndRefusesOneByteMore) {
  websocket_options options;
  options.max_message_size = 4096;
  // The limit is inclusive: 4096 bytes pass and 4097 do not. One message is text and the other
  // binary, and both are measured against the same option.
  m_provider.add_script(
      {step::send_text{std::string(4096, 'a')}, step::send_binary{std::string(4097, 'b')}});
  auto connection = connect({}, options);
  ASSERT_TRUE(connection);
  websocket_event fits = read(connection);
  EXPECT_EQ(fits.kind, kind::text);
  EXPECT_EQ(fits.payload.size(), 4096u);
  websocket_event too_big = read(connection);
  ASSERT_EQ(too_big.kind, kind::error);
  EXPECT_EQ(too_big.error->kind, net_error_kind::message_too_large) << *too_big.error;
  // An oversized message ends the stream, so the reader cannot skip it and go on with the next
  // one.
  EXPECT_EQ(read(connection).kind, kind::end_of_stream);
}

TEST_F(WebSocketTest, DefaultLimitIsOneMebibyte) {
  // No options are passed, so this pins the default: 1048576 bytes are accepted and 1048577 are
  // refused.
  m_provider.add_script({step::send_binary{std::string(1024 * 1024, 'm')},
                         step::send_binary{std::string(1024 * 1024 + 1, 'n')}});
  auto connection = connect();
  ASSERT_TRUE(connection);
  EXPECT_EQ(read(connection).payload.size(), 1024u * 1024u);
  websocket_event too_big = read(connection);
  ASSERT_EQ(too_big.kind, kind::error);
  EXPECT_EQ(too_big.error->kind, net_error_kind::message_too_large);
}

// Real-time smoke test: the idle timeout restarts with every frame and ends a stalled peer.
TEST_F(WebSocketTest, IdleTimeoutEndsAStalledPeerButNotABusyOne) {
  websocket_options options;
  // The six Pings come 100 ms apart, about 600 ms in all. A timer that ran from the connect would
  // fire at 400 ms, after roughly four Pings; one restarted by each frame never gets past about
  // 100 ms.
  options.idle_timeout = milliseconds(400);
  std::vector<quillora::testing::ws_script_step> steps;
  for (int i = 0; i < 6; ++i) {
    steps.push_back(step::pause{milliseconds(100)});
    steps.push_back(step::send_ping{"beat-" + std::to_string(i)});
  }
  // From here the peer sends nothing more but keeps the connection, so only the idle timer can end
  // the read.
  steps.push_back(step::stall{});
  m_provider.add_script(steps);
  auto connection = connect({}, options);
  ASSERT_TRUE(connection);
  for (int i = 0; i < 6; ++i) {
    websocket_event beat = read(connection);
    ASSERT_EQ(beat.kind, kind::ping) << i;
    EXPECT_EQ(beat.payload, "beat-" + std::to_string(i));
  }
  const auto started = std::chrono::steady_clock::now();
  websocket_event stalled = read(connection);
  ASSERT_EQ(stalled.kind, kind::error);
  EXPECT_EQ(stalled.error->kind, net_error_kind::timeout) << *stalled.error;
  // Only an upper bound is checked, as part of the idle time may have passed before `started` was
  // taken.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(read(connection).kind, kind::end_of_stream);
}

// Real-time smoke test: the connect deadline covers the TLS handshake and the upgrade.
TEST_F(WebSocketTest, ConnectDeadlineEndsAHandshakeThatGetsNoAnswer) {
  silent_server silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  struct handshake_case {
    std::string url;
    std::string message;
  };
  // The same silent peer stops the two schemes at different stages: ws gets as far as the upgrade
  // request, while wss is still waiting in the TLS handshake. The message must name the stage that
  // was reached.
  for (const handshake_case& c :
       {handshake_case{"ws://" + address + "/", "The WebSocket handshake with 127.0.0.1 timed out"},
        handshake_case{"wss://" + address + "/", "The TLS handshake with 127.0.0.1 timed out"}}) {
    websocket_options options;
    options.connect_timeout = milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    auto connected =
        run(websocket_connection::connect(executor(), boost::urls::url(c.url), {}, options));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(connected) << c.url;
    EXPECT_EQ(connected.error().kind, net_error_kind::timeout) << connected.error();
    EXPECT_EQ(connected.error().message, c.message);
    // The lower bound shows that the deadline really ran out and that the connect did not fail
    // early for another reason.
    EXPECT_GE(took, milliseconds(300)) << c.url;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.url;
  }
}

// Real-time smoke test: a peer that never answers our Close frame is given up after the close
// timeout, and the stream ends unclean.
TEST_F(WebSocketTest, CloseTimeoutEndsAHandshakeThePeerNeverAnswers) {
  // The peer stops reading, so our Close frame is never answered.
  m_provider.add_script({step::stop_reading{}});
  websocket_options options;
  options.close_timeout = milliseconds(300);
  auto connection = connect({}, options);
  ASSERT_TRUE(connection);

  const auto started = std::chrono::steady_clock::now();
  // write_close does not return once the frame is sent: it waits for the peer's answer, and here
  // for the whole close timeout, as the lower bound below shows.
  auto closed = run(connection->write_close());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, net_error_kind::timeout) << closed.error();
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));

  // The reader is told of the timeout as well, first as an error and then as an unclean end.
  websocket_event failed = read(connection);
  ASSERT_EQ(failed.kind, kind::error);
  EXPECT_EQ(failed.error->kind, net_error_kind::timeout) << *failed.error;
  websocket_event end = read(connection);
  ASSERT_EQ(end.kind, kind::end_of_stream);
  EXPECT_FALSE(end.clean);
}

TEST_F(WebSocketTest, RefusedHandshakeNamesTheStatusButNotTheKey) {
  // The provider answers the upgrade request with this status instead of accepting it.
  m_provider.add_refusal(401, "Invalid API key");
  auto connected = run(websocket_connection::connect(
      executor(), boost::urls::url(m_provider.url("/transcribe-websocket")),
      {make_sensitive_header("Authorization", "Bearer temp:SECRETKEY")}));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, net_error_kind::handshake_refused);
  EXPECT_EQ(connected.error().http_status, 401u);
  // The whole text is compared, so neither the key nor the provider's own wording can slip into a
  // message that may be logged.
  EXPECT_EQ(connected.error().message, "WebSocket handshake refused: HTTP 401 Unauthorized");
}

TEST_F(WebSocketTest, PlainWsToARemoteHostIsRefusedBeforeConnecting) {
  // One host is a name and the other a private address: being on a local network does not make an
  // address count as loopback.
  for (const char* url : {"ws://example.invalid/socket", "ws://10.0.0.1/socket"}) {
    const auto started = std::chrono::steady_clock::now();
    auto connected = run(websocket_connection::connect(executor(), boost::urls::url(url), {}));
    ASSERT_FALSE(connected) << url;
    EXPECT_EQ(connected.error().kind, net_error_kind::insecure_scheme) << connected.error();
    // The short bound would catch a name lookup or a connection attempt that had to time out
    // first.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  // The provider's loopback address passes the scheme check, so the line break in the header value
  // is the only reason left to refuse. Sent as it stands, it would begin a second header.
  auto injected = run(websocket_connection::connect(
      executor(), boost::urls::url(m_provider.url("/")),
      {make_sensitive_header("Authorization", "Bearer k\r\nX-Evil: 1")}));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, net_error_kind::invalid_header);
  // The refusal must come before the TCP connection, not just before the upgrade request.
  EXPECT_EQ(m_provider.connection_count(), 0u);
}

TEST_F(WebSocketTest, ConnectFailuresAreTold) {
  // Loopback with plain ws is allowed, so the failure comes from the TCP connect itself.
  auto refused = run(websocket_connection::connect(
      executor(), boost::urls::url("ws://127.0.0.1:" + std::to_string(closed_port()) + "/"), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, net_error_kind::connect_failed) << refused.error();
}

// One task reads while another writes, on a pool of four threads.
TEST_F(WebSocketTest, ReaderAndWriterTasksShareTheConnection) {
  constexpr int k_messages = 200;
  std::vector<quillora::testing::ws_script_step> steps;
  for (int i = 0; i < k_messages; ++i) {
    steps.push_back(step::send_text{"down-" + std::to_string(i)});
  }
  m_provider.add_script(steps);
  auto connection = connect();
  ASSERT_TRUE(connection);

  // The connection is a parameter, so the coroutine's frame holds its own reference for as long as
  // the task runs.
  auto reader = [](connection_ptr c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (got.size() < k_messages) {
      websocket_event event = co_await c->read();
      // Any other event ends the loop; the size check below then fails, where going on could wait
      // for texts that never come.
      if (event.kind != kind::text) {
        break;
      }
      got.push_back(event.payload);
    }
    co_return got;
  };
  auto writer = [](connection_ptr c) -> asio::awaitable<int> {
    int written = 0;
    for (int i = 0; i < k_messages; ++i) {
      // The fill byte is the message's number. With 200 messages it stays below 256, so each
      // message is recognisable by its content.
      std::vector<std::uint8_t> bytes(512, static_cast<std::uint8_t>(i));
      if (co_await c->write_binary(std::move(bytes))) {
        ++written;
      }
    }
    co_return written;
  };
  auto both = [&]() -> asio::awaitable<std::pair<std::vector<std::string>, int>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The && operator completes when both tasks have finished and gives their results in the order
    // of the operands.
    auto [got, written] = co_await (asio::co_spawn(ex, reader(connection), asio::use_awaitable) &&
                                    asio::co_spawn(ex, writer(connection), asio::use_awaitable));
    co_return std::make_pair(std::move(got), written);
  };
  auto [got, written] = run(both());
  // This must be an assertion that stops the test, because the loop below indexes `got` up to
  // k_messages.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(k_messages));
  for (int i = 0; i < k_messages; ++i) {
    EXPECT_EQ(got[i], "down-" + std::to_string(i));
  }
  EXPECT_EQ(written, k_messages);
  // A finished write means the client has passed the data on, not that the provider has recorded
  // it.
  ASSERT_TRUE(m_provider.wait_for_frames(0, k_messages, k_wait));
  const auto frames = m_provider.connection(0).frames;
  for (int i = 0; i < k_messages; ++i) {
    // Both casts give the same byte, also above 127 where char may be negative. Comparing by
    // position checks the order as well as the content.
    ASSERT_EQ(frames[i].payload, std::string(512, static_cast<char>(i))) << i;
  }
}

// Writers from several tasks take turns; each one's frames keep their order.
TEST_F(WebSocketTest, WritesFromSeveralTasksAreQueuedWhole) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto writer = [](connection_ptr c, std::string prefix) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      // The result is not looked at here; a write that failed would show up as a missing frame in
      // the counts below. The 3000 dots make each message long enough for mixed writes to be
      // noticed.
      co_await c->write_text(prefix + std::to_string(i) + std::string(3000, '.'));
    }
  };
  auto all = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    co_await (asio::co_spawn(ex, writer(connection, "a"), asio::use_awaitable) &&
              asio::co_spawn(ex, writer(connection, "b"), asio::use_awaitable) &&
              asio::co_spawn(ex, writer(connection, "c"), asio::use_awaitable));
  };
  run(all());
  // Three writers with 50 messages each make 150 frames.
  ASSERT_TRUE(m_provider.wait_for_frames(0, 150, k_wait));
  // Holds the next number expected from each writer. The order between writers is left open, and a
  // new key starts at 0.
  std::map<char, int> next;
  for (const auto& frame : m_provider.connection(0).frames) {
    // For "a7" and its dots the size is 3002 and the first dot is at 2, which leaves 3000. A frame
    // cut short or joined with another one gives a different number.
    ASSERT_EQ(frame.payload.size() - frame.payload.find('.'), 3000u);
    const char who = frame.payload[0];
    // For "b12" the first dot is at 3, so two characters are taken from position 1, giving "12".
    EXPECT_EQ(frame.payload.substr(1, frame.payload.find('.') - 1), std::to_string(next[who]++));
  }
  EXPECT_EQ(next['a'], 50);
  EXPECT_EQ(next['b'], 50);
  EXPECT_EQ(next['c'], 50);
}

TEST_F(WebSocketTest, SecondWaitingReadIsRefused) {
  // The reply is held back until the client writes, which keeps the first read waiting while the
  // second one is tried.
  m_provider.add_script({step::wait_frames{1}, step::send_text{"go"}});
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto parked = [](connection_ptr c) -> asio::awaitable<websocket_event> {
    co_return co_await c->read();
  };
  auto second_then_release = [](connection_ptr c) -> asio::awaitable<websocket_event> {
    // Let the first read park before the second one arrives.
    asio::steady_timer pause(co_await asio::this_coro::executor, milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    // This read has to return at once. If it waited instead, "release" would never be written and
    // neither read would finish.
    websocket_event second = co_await c->read();
    co_await c->write_text("release");
    co_return second;
  };
  auto two_reads = [&]() -> asio::awaitable<std::tuple<websocket_event, websocket_event>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    co_return co_await (asio::co_spawn(ex, parked(connection), asio::use_awaitable) &&
                        asio::co_spawn(ex, second_then_release(connection), asio::use_awaitable));
  };
  auto [first, second] = run(two_reads());
  // The refusal does not disturb the read that was already waiting; it still gets the reply.
  EXPECT_EQ(first.kind, kind::text);
  EXPECT_EQ(first.payload, "go");
  ASSERT_EQ(second.kind, kind::error);
  EXPECT_EQ(second.error->kind, net_error_kind::busy);
}

TEST_F(WebSocketTest, ControlFramePayloadsAreLimited) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  // A WebSocket control frame carries at most 125 bytes of payload, so 126 is the first size to be
  // refused.
  auto pong = run(connection->write_pong(std::string(126, 'p')));
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error().kind, net_error_kind::send_failed);
  // Code 1006 is reserved for reporting a lost connection locally and must not appear in a Close
  // frame.
  auto reserved = run(connection->write_close(1006, ""));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, net_error_kind::send_failed);
  // The largest allowed payload goes through, which also shows that the two refusals left the
  // connection open for writing.
  expect_write(run(connection->write_pong(std::string(125, 'p'))));
}

TEST_F(WebSocketTest, DroppingTheLastReferenceEndsTheConnectionWithoutClose) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  expect_write(run(connection->write_text("hello")));
  // The write has finished, so no task holds another reference and this one is the last.
  connection.reset();
  ASSERT_TRUE(m_provider.wait_for_end(0, k_wait));
  const auto seen = m_provider.connection(0);
  // A peer can thus tell an abandoned connection from a closed one. The text count shows that the
  // message written before the reset still arrived.
  EXPECT_EQ(seen.count(quillora::testing::ws_frame_kind::close), 0u);
  EXPECT_EQ(seen.count(quillora::testing::ws_frame_kind::text), 1u);
}

}  // namespace
}  // namespace quillora::net::testing_support
