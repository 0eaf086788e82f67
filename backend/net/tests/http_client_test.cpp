// The HTTP client against the scripted fake relay (plain http on 127.0.0.1).

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include "backend/net/http_client.hpp"
#include "backend/net/tests/net_test_support.hpp"
#include "testing/fake_relay.hpp"
#include "testing/gated_resolver.hpp"
#include "testing/holding_server.hpp"

namespace quillora::net::testing_support {
namespace {

using boost::beast::http::verb;
using headers_list = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// Runs the HTTP client over loopback sockets and checks three things: the answer, the kind of
// error, and what the peer recorded. A test queues its answers on the relay first, then builds a
// request and runs it to its end, and only then reads the recorded requests. Whole exchanges go
// through `fetch`; tests that need the head and the body as separate steps, or one client used
// twice, build an `http_client` themselves. Peers that hang are paired with time limits far apart,
// so that the error and the elapsed time show what ended the exchange.
class HttpClientTest : public ::testing::Test, public client_fixture {
 protected:
  // The relay makes the absolute URL from `path`, and a query or fragment in it is kept. Headers
  // and body stay unset, for the test to fill in. A path that does not make a valid URL throws
  // from the `url` constructor.
  http_request request_to(std::string_view path, verb method = verb::get) {
    http_request request;
    request.method = method;
    request.url = boost::urls::url(m_relay.url(path));
    return request;
  }

  // One complete exchange with no client left over to reuse. `limit` is in bytes of body, and its
  // default of 65536 is the value that the body limit tests work around.
  boost::system::result<http_response, net_error> fetch(http_request request,
                                                        std::size_t limit = 65536,
                                                        http_client_options options = {}) {
    return run(http_fetch(executor(), std::move(request), std::move(options), limit));
  }

  // Like the program's tasks, a caller that races and cancels operations runs on a strand of
  // its own, so that its cancellations and the completions it awaits never overlap.
  template <class T>
  T run_on_own_strand(boost::asio::awaitable<T> op,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Each call makes a new strand, so two calls are not serialized with each other; only what
    // runs inside one `op` is.
    return quillora::testing::run_awaitable(boost::asio::make_strand(executor()), std::move(op),
                                            timeout);
  }

  std::string host_header() const { return "127.0.0.1:" + std::to_string(m_relay.port()); }

  // The recorded requests add up over a whole test and are indexed from 0, so loops compare with a
  // count taken before the request. googletest builds a new fixture for each test, which starts
  // the count afresh.
  quillora::testing::fake_relay m_relay;
  // Destroyed before the pool of the base class, as it must be.
  quillora::testing::gated_resolver m_resolver;
};

// What an operation ended with: no value when it succeeded.
template <class T>
boost::asio::awaitable<std::optional<net_error>> failure_of(
    boost::asio::awaitable<boost::system::result<T, net_error>> op) {
  // An awaitable can only be moved. Dropping the value gives operations with different results one
  // outcome type, so `send` and `read_body` fit in the same table of phases below.
  auto outcome = co_await std::move(op);
  if (outcome) {
    co_return std::nullopt;
  }
  co_return outcome.error();
}

TEST_F(HttpClientTest, SendsExactlyTheGivenRequestAndReturnsTheAnswer) {
  quillora::testing::relay_response answer;
  answer.status = 201;
  answer.headers = {{"X-Answer", "yes"}};
  answer.body = R"({"api_key":"temp:k","expires_at":"2030-01-01T00:00:00Z"})";
  m_relay.add_response(answer);

  const std::string body = R"({"lease_id":"L1","usage_type":"transcribe_websocket"})";
  http_request request = request_to("/api/v1/soniox/temp-key", verb::post);
  request.headers = {make_sensitive_header("Authorization", "Bearer proof-1"),
                     make_header("Content-Type", "application/json")};
  request.body = body;

  auto response = fetch(std::move(request));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 201u);
  // The name is asked for in lower case although the relay sent `X-Answer`: the lookup must ignore
  // case.
  EXPECT_EQ(response->head.header("x-answer"), "yes");
  EXPECT_EQ(response->head.content_length, answer.body.size());
  EXPECT_EQ(response->body, answer.body);

  ASSERT_EQ(m_relay.request_count(), 1u);
  const quillora::testing::recorded_request seen = m_relay.request(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/soniox/temp-key");
  // Comparing the whole list fixes the order as well as the content: `Host` first, then the
  // caller's headers as given, then the length that the client works out from the body. A header
  // the client added by itself would fail here.
  EXPECT_EQ(seen.headers, (headers_list{{"Host", host_header()},
                                        {"Authorization", "Bearer proof-1"},
                                        {"Content-Type", "application/json"},
                                        {"Content-Length", std::to_string(body.size())}}));
  EXPECT_EQ(seen.body, body);
}

TEST_F(HttpClientTest, GetCarriesOnlyHostAndTheQueryButNoFragment) {
  m_relay.add_response({});
  auto response = fetch(request_to("/summary?x=1#part"));
  ASSERT_TRUE(response) << response.error();
  const quillora::testing::recorded_request seen = m_relay.request(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/summary?x=1");
  // A GET without a body must not announce one, so there is no `Content-Length` either.
  EXPECT_EQ(seen.headers, (headers_list{{"Host", host_header()}}));
}

TEST_F(HttpClientTest, ReturnsEveryStatusAsItIsAndNeverFollowsARedirect) {
  for (unsigned status : {200u, 204u, 301u, 302u, 303u, 307u, 403u, 500u}) {
    quillora::testing::relay_response answer;
    answer.status = status;
    if (status >= 300 && status < 400) {
      answer.headers = {{"Location", "/elsewhere"}};
    }
    // A 204 answer has no body by the rules of HTTP, so nothing may be expected from it.
    answer.body = status == 204 ? "" : "body-" + std::to_string(status);
    m_relay.add_response(answer);
    // The count grows with each round. A followed redirect would add a second request, and the
    // count would be `before + 2`.
    const std::size_t before = m_relay.request_count();

    auto response = fetch(request_to("/start", verb::post));
    ASSERT_TRUE(response) << status << ": " << response.error();
    EXPECT_EQ(response->head.status, status);
    EXPECT_EQ(response->body, answer.body) << status;
    EXPECT_EQ(m_relay.request_count(), before + 1) << status;
  }
  // Index 3 is the 302 answer's request: 200 is 0, 204 is 1, 301 is 2. Its target is the path
  // asked for and not `/elsewhere`.
  EXPECT_EQ(m_relay.request(3).target, "/start");
}

TEST_F(HttpClientTest, BodyLimitAcceptsExactlyTheLimitAndRefusesOneByteMore) {
  using framing = quillora::testing::relay_response::framing;
  // Only the first framing tells the size in advance. With chunks, or a body that ends with the
  // connection, the client has to count while it reads, so the limit is tried on each way
  // separately.
  for (framing mode : {framing::content_length, framing::chunked, framing::close_delimited}) {
    for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
      quillora::testing::relay_response answer;
      answer.body = std::string(size, 'k');
      answer.body_framing = mode;
      m_relay.add_response(answer);

      auto response = fetch(request_to("/big"), 65536);
      const std::string where = "framing " + std::to_string(static_cast<int>(mode)) + ", " +
                                std::to_string(size) + " bytes";
      if (size == 65536) {
        ASSERT_TRUE(response) << where << ": " << response.error();
        EXPECT_EQ(response->body.size(), size) << where;
      } else {
        ASSERT_FALSE(response) << where;
        EXPECT_EQ(response.error().kind, net_error_kind::body_too_large) << where;
      }
    }
  }
}

TEST_F(HttpClientTest, ADeclaredLengthOverTheLimitIsRefusedBeforeReading) {
  quillora::testing::relay_response answer;
  answer.body = "tiny";
  // 70000 is over the limit of 65536, while only 4 bytes exist. A client that read first and
  // counted later would wait for the rest.
  answer.declared_length = 70000;  // the server would never deliver it
  m_relay.add_response(answer);
  http_client_options options;
  // Far above the 5 seconds allowed below, so a refusal that came from the deadline could not pass
  // for an early one.
  options.total_timeout = milliseconds(20000);
  const auto started = std::chrono::steady_clock::now();
  auto response = fetch(request_to("/liar"), 65536, options);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, net_error_kind::body_too_large);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, StreamsTheBodyInBoundedPiecesInOrder) {
  std::string body;
  // Running numbers make the text differ from place to place, so a lost, doubled or swapped piece
  // shows in the comparison. The loop stops at 100004 bytes, which takes at least 7 pieces of at
  // most 16 KiB.
  for (int i = 0; body.size() < 100000; ++i) {
    body += std::to_string(i) + ",";
  }
  for (auto mode : {quillora::testing::relay_response::framing::content_length,
                    quillora::testing::relay_response::framing::chunked}) {
    quillora::testing::relay_response answer;
    answer.body = body;
    answer.body_framing = mode;
    m_relay.add_response(answer);

    http_client client(executor());
    auto head = run(client.send(request_to("/stream")));
    ASSERT_TRUE(head) << head.error();
    std::string collected;
    for (;;) {
      auto piece = run(client.read_body_chunk());
      ASSERT_TRUE(piece) << piece.error();
      // Two layers: the outer result holds an error, and the inner optional is empty at the end of
      // the body. That is why a piece itself must not be empty.
      if (!*piece) {
        break;
      }
      ASSERT_FALSE((*piece)->empty());
      ASSERT_LE((*piece)->size(), 16u * 1024u);
      collected += **piece;
    }
    EXPECT_EQ(collected, body);
    // Reading on after the end gives the end again and not an error, so a caller may ask once too
    // often.
    auto after_end = run(client.read_body_chunk());
    ASSERT_TRUE(after_end);
    EXPECT_FALSE(*after_end);
  }
}

TEST_F(HttpClientTest, TellsNoAnswerFromABodyCutShort) {
  quillora::testing::relay_response silent;
  silent.drop_without_answer = true;
  m_relay.add_response(silent);
  auto no_answer = fetch(request_to("/drop"));
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error().kind, net_error_kind::receive_failed) << no_answer.error();

  quillora::testing::relay_response cut;
  cut.body = std::string(1000, 'b');
  cut.stall_after_body_bytes = 10;
  cut.stall_duration = milliseconds(0);
  m_relay.add_response(cut);
  // Both failures have the same kind, so the step tells them apart. Here `send` succeeds with a
  // 200, and only the reading fails, after 10 of the 1000 bytes. `fetch` would hide that
  // difference.
  http_client client(executor());
  auto head = run(client.send(request_to("/cut")));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200u);
  auto body = run(client.read_body(65536));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, net_error_kind::receive_failed) << body.error();
}

// Real-time smoke test of the overall deadline: before the head and while reading the body.
TEST_F(HttpClientTest, OverallDeadlineEndsAStalledExchange) {
  http_client_options options;
  // The three times are kept well apart: 300 ms for the client, 5 seconds for the late head, and 3
  // seconds as the most the test accepts. A slow machine still passes, and a client that waited
  // for the head does not.
  options.total_timeout = milliseconds(300);

  quillora::testing::relay_response late;
  late.delay_before_head = std::chrono::seconds(5);
  m_relay.add_response(late);
  auto started = std::chrono::steady_clock::now();
  http_client before_head(executor(), options);
  auto head = run(before_head.send(request_to("/late")));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, net_error_kind::timeout) << head.error();
  EXPECT_EQ(head.error().message, "The HTTP exchange with 127.0.0.1 did not finish within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  quillora::testing::relay_response stalled;
  stalled.body = std::string(1000, 's');
  stalled.stall_after_body_bytes = 100;
  m_relay.add_response(stalled);
  started = std::chrono::steady_clock::now();
  // A second client is needed because one client makes one request only. Its head arrives at once,
  // so the deadline can only strike while the body is read.
  http_client during_body(executor(), options);
  auto stalled_head = run(during_body.send(request_to("/stall")));
  ASSERT_TRUE(stalled_head) << stalled_head.error();
  auto body = run(during_body.read_body(65536));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, net_error_kind::timeout) << body.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// Real-time smoke test: the connect deadline covers the TLS handshake, well before the overall one.
// The deadlines start once the trust store is loaded, which takes most of a second under the
// sanitizers and longer on a loaded machine; the peer takes the connection and the start of the
// handshake, and never answers.
TEST_F(HttpClientTest, ConnectDeadlineEndsAHandshakeThatGetsNoAnswer) {
  quillora::testing::holding_server silent(1);
  http_client_options options;
  options.connect_timeout = milliseconds(2000);
  options.total_timeout = milliseconds(60000);
  http_request request;
  request.url = boost::urls::url("https://127.0.0.1:" + std::to_string(silent.port()) + "/");

  const auto started = std::chrono::steady_clock::now();
  http_client client(executor(), options);
  auto head = run(client.send(std::move(request)));
  // Taken before the checks, since waiting for the peer's bytes below may add up to 10 seconds.
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(head);
  // The TCP connection was made and the handshake had begun: the deadline ended the handshake.
  EXPECT_TRUE(silent.wait_for_bytes(1, std::chrono::seconds(10)));
  EXPECT_EQ(head.error().kind, net_error_kind::timeout) << head.error();
  EXPECT_EQ(head.error().message, "The TLS handshake with 127.0.0.1 timed out");
  // The lower bound holds even when loading the trust store is slow, because the clock was started
  // before it. The upper one shows that the overall deadline was not what ended the handshake.
  EXPECT_GE(took, options.connect_timeout);
  EXPECT_LT(took, options.total_timeout);
}

// Every phase of one exchange, each held by a peer (or a lookup) that never gets further. The
// client's own deadlines are a minute away, so only the close can end the exchange within the
// test's wait; it ends with `closed`, and nothing starts after it.
TEST_F(HttpClientTest, CloseEndsTheExchangeInEveryPhase) {
  namespace asio = boost::asio;
  using outcome = std::optional<net_error>;
  http_client_options slow;
  slow.connect_timeout = std::chrono::seconds(60);
  slow.total_timeout = std::chrono::seconds(60);
  // A copy that differs in the lookup only, used by the phases whose second member is true.
  http_client_options slow_lookup = slow;
  slow_lookup.resolve = m_resolver.step();

  quillora::testing::holding_server no_handshake(1);
  quillora::testing::holding_server no_reading(1);
  full_listener full;
  // 32 MiB is meant to be more than the socket buffers take in when the peer stops reading, so the
  // write stays pending.
  const std::string large_body(32 * 1024 * 1024, 'b');

  struct phase {
    const char* name;
    bool through_the_test_resolver;
    // Starts the exchange and returns once it waits in the phase.
    std::function<std::future<outcome>(http_client&)> start;
  };
  // An empty body makes a GET, any other a POST; this is decided before the body is moved away.
  // The exchange runs on a strand of its own while the test's thread goes on, so the client must
  // live until the future is ready.
  auto send_to = [&](http_client& client, std::string url, std::string body = {}) {
    http_request request;
    request.method = body.empty() ? verb::get : verb::post;
    request.url = boost::urls::url(url);
    request.body = std::move(body);
    return quillora::testing::start_awaitable(asio::make_strand(executor()),
                                              failure_of(client.send(std::move(request))));
  };
  const std::string port_of_relay = std::to_string(m_relay.port());
  // The order matters: the resolver's lookups add up, and the second phase waits for lookup 2
  // because the first has made lookup 1. A phase with a lookup put in between would need new
  // counts.
  const phase phases[] = {
      {"resolving", true,
       [&](http_client& client) {
         auto done = send_to(client, "http://localhost:" + port_of_relay + "/resolving");
         EXPECT_TRUE(m_resolver.wait_for_lookups(1, std::chrono::seconds(10)));
         return done;
       }},
      {"connecting", true,
       [&](http_client& client) {
         // The lookup is answered inside the step, so the connect starts in the same turn
         // of the client's strand, before the close can come in.
         m_resolver.answer_at_once(full.port());
         // The URL names no port because the answer of the lookup already carries the one to
         // connect to.
         auto done = send_to(client, "http://localhost/connecting");
         EXPECT_TRUE(m_resolver.wait_for_lookups(2, std::chrono::seconds(10)));
         return done;
       }},
      {"in the TLS handshake", false,
       [&](http_client& client) {
         auto done = send_to(
             client, "https://127.0.0.1:" + std::to_string(no_handshake.port()) + "/handshake");
         // One byte is proof enough that the TCP connection stands and the client has begun its
         // handshake.
         EXPECT_TRUE(no_handshake.wait_for_bytes(1, std::chrono::seconds(10)));
         return done;
       }},
      {"sending the request", false,
       [&](http_client& client) {
         auto done =
             send_to(client, "http://127.0.0.1:" + std::to_string(no_reading.port()) + "/upload",
                     large_body);
         EXPECT_TRUE(no_reading.wait_for_bytes(1, std::chrono::seconds(10)));
         return done;
       }},
      {"waiting for the head", false,
       [&](http_client& client) {
         quillora::testing::relay_response late;
         late.delay_before_head = std::chrono::hours(1);
         m_relay.add_response(late);
         // Read before the start, so that the wait is for this request and not for one of an
         // earlier phase.
         const std::size_t before = m_relay.request_count();
         auto done = send_to(client, m_relay.url("/late"));
         EXPECT_TRUE(m_relay.wait_for_requests(before + 1, std::chrono::seconds(10)));
         return done;
       }},
      {"reading the body", false,
       [&](http_client& client) {
         quillora::testing::relay_response stalled;
         stalled.body = std::string(1000, 's');
         stalled.stall_after_body_bytes = 10;
         m_relay.add_response(stalled);
         http_request request = request_to("/stalled");
         // The head is awaited here, so that only the reading of the body is still pending when
         // the close comes.
         auto head = run(client.send(std::move(request)));
         EXPECT_TRUE(head) << head.error();
         return quillora::testing::start_awaitable(asio::make_strand(executor()),
                                                   failure_of(client.read_body(65536)));
       }},
  };

  for (const phase& p : phases) {
    SCOPED_TRACE(p.name);
    // A closed client stays closed, so each phase gets a new one.
    auto client =
        std::make_shared<http_client>(executor(), p.through_the_test_resolver ? slow_lookup : slow);
    std::future<outcome> done = p.start(*client);
    // Taken once the phase is reached, so a request the relay already has is included and any
    // later one shows as a difference.
    const std::size_t relay_requests = m_relay.request_count();
    client->close();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the close did not end the exchange";
    // A lookup answered after the close must not lead anywhere: here it would reach the relay.
    m_resolver.answer_all(m_relay.port());
    // The second wait outlasts the client's 60-second deadlines. If the close did nothing, the
    // exchange still ends by itself before the test returns and destroys what the exchange uses.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    const outcome failure = done.get();
    ASSERT_TRUE(failure) << "the exchange went on after the close";
    EXPECT_EQ(failure->kind, net_error_kind::closed) << *failure;
    EXPECT_EQ(m_relay.request_count(), relay_requests);

    auto again = run(client->send(request_to("/again")));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, net_error_kind::closed) << again.error();
  }
}

TEST_F(HttpClientTest, RefusesHeaderInjectionBeforeConnecting) {
  // CR and LF together, each of them alone, and the control character DEL: each must be refused by
  // itself.
  for (const char* value : {"a\r\nX-Evil: 1", "a\nb", "a\rb", "a\x7f"}) {
    http_request request = request_to("/x");
    request.headers = {make_header("X-Note", value)};
    auto response = fetch(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, net_error_kind::invalid_header);
  }
  http_request own_host = request_to("/x");
  // In lower case, to show that the client guards the `Host` it writes itself whatever the
  // spelling.
  own_host.headers = {make_header("host", "evil.example")};
  auto refused = fetch(std::move(own_host));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, net_error_kind::invalid_header);
  // Covers all five requests above: none of them may reach the relay.
  EXPECT_EQ(m_relay.request_count(), 0u);
}

TEST_F(HttpClientTest, SensitiveHeaderValueNeverAppearsInAnErrorText) {
  const std::string secret = "temp:TOPSECRET";
  // Builds the same POST for each failure, with the secret in the header; the first failure below
  // also has it in the query of the URL.
  auto with_secret = [&](std::string url, std::string value) {
    http_request request;
    request.method = verb::post;
    request.url = boost::urls::url(url);
    request.headers = {make_sensitive_header("Authorization", std::move(value))};
    return request;
  };

  std::vector<net_error> errors;
  // Nothing listens.
  auto refused =
      fetch(with_secret("http://127.0.0.1:" + std::to_string(closed_port()) + "/?api_key=" + secret,
                        "Bearer " + secret));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, net_error_kind::connect_failed);
  errors.push_back(refused.error());
  // A value the client refuses.
  auto injected = fetch(with_secret(m_relay.url("/"), "Bearer " + secret + "\r\nX: y"));
  ASSERT_FALSE(injected);
  errors.push_back(injected.error());
  // The server answers nothing in time.
  quillora::testing::relay_response late;
  // Five seconds against a deadline of 200 ms, so this exchange ends with a timeout.
  late.delay_before_head = std::chrono::seconds(5);
  m_relay.add_response(late);
  http_client_options quick;
  quick.total_timeout = milliseconds(200);
  auto timed_out = fetch(with_secret(m_relay.url("/"), "Bearer " + secret), 65536, quick);
  ASSERT_FALSE(timed_out);
  errors.push_back(timed_out.error());

  for (const net_error& error : errors) {
    // Searches for the part after `temp:`, so a text that shows the value without its prefix is
    // found too.
    EXPECT_EQ(error.message.find("TOPSECRET"), std::string::npos) << error;
  }
}

TEST_F(HttpClientTest, PlainHttpToARemoteHostIsRefusedBeforeConnecting) {
  // A private address is still remote, and names under `.invalid` never resolve. Had the client
  // tried a lookup first, the second would give `resolve_failed` instead.
  for (const char* url : {"http://10.0.0.1/x", "http://example.invalid/x"}) {
    http_request request;
    request.url = boost::urls::url(url);
    const auto started = std::chrono::steady_clock::now();
    auto response = fetch(std::move(request));
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, net_error_kind::insecure_scheme) << response.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
}

TEST_F(HttpClientTest, MakesOneRequestOnly) {
  m_relay.add_response({});
  http_client client(executor());
  auto first = run(client.send(request_to("/one")));
  ASSERT_TRUE(first) << first.error();
  // The first exchange went well, so it is not a failure that shuts the client: having been used
  // is enough.
  auto second = run(client.send(request_to("/two")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, net_error_kind::closed);
  EXPECT_EQ(m_relay.request_count(), 1u);
}

// The awaiting side gives up (here: a timer wins the race) at every stage of a pending exchange,
// from connecting to waiting for the answer; the exchange ends as cancelled and the client
// refuses further use. Each round races the cancellation against the exchange's own progress.
TEST_F(HttpClientTest, CancellingTheCallerEndsThePendingExchange) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    quillora::testing::relay_response silent;
    silent.delay_before_head = std::chrono::hours(1);
    m_relay.add_response(silent);
    auto client = std::make_shared<http_client>(executor());
    // From 0 in round 0 to 11.5 ms in round 23, in steps of half a millisecond.
    const auto give_up_after = std::chrono::microseconds(round * 500);
    // The coroutine reaches its captures through this lambda object, so `race` has to stay alive
    // until the run has finished.
    auto race = [&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, give_up_after);
      auto winner =
          co_await (client->send(request_to("/silent")) || timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer came first. A `send` that failed by itself would win as index 0,
      // since its error is a value and not an exception, and the round would fail.
      co_return winner.index() == 1;
    };
    // A lost cancellation would wait for the client's own 15-second deadline.
    EXPECT_TRUE(run_on_own_strand(race(), std::chrono::seconds(10))) << "the silent relay answered";
    auto again = run(client->send(request_to("/again")));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, net_error_kind::closed) << again.error();
  }
}

// The awaiting side gives up at about the moment the answer arrives, many times over, so that the
// cancellation and the completion meet in every order. Either may win; nothing else may happen.
TEST_F(HttpClientTest, CancellationRacingTheAnswerIsHarmless) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  int answered = 0;
  int gave_up = 0;
  for (int round = 0; round < 200; ++round) {
    m_relay.add_response({});
    auto client = std::make_shared<http_client>(executor());
    // Goes from 0 to 1950 microseconds in steps of 50 and starts over every 40 rounds, so each
    // delay is tried 5 times.
    const auto give_up_after = std::chrono::microseconds((round % 40) * 50);
    auto race = [&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, give_up_after);
      auto winner =
          co_await (client->send(request_to("/quick")) || timer.async_wait(asio::use_awaitable));
      // The index is checked first because `std::get<0>` throws when the timer has won.
      co_return winner.index() == 0 && std::get<0>(winner).has_value();
    };
    (run_on_own_strand(race()) ? answered : gave_up) += 1;
  }
  // Each round adds one to either counter, so this checks that all 200 came back. The split
  // between them depends on timing and is left open.
  EXPECT_EQ(answered + gave_up, 200);
}

}  // namespace
}  // namespace quillora::net::testing_support
