#pragma once

// The fixture of the provider connection's suites: a scripted fake provider (plain ws on
// 127.0.0.1), a manual clock for the keepalive and the liveness Ping, and helpers that connect,
// drain the event stream and run one connection task on its own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "backend/net/websocket_connection.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/soniox_tasks.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "testing/fake_provider.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::stt::testing_support {

using namespace std::chrono_literals;
using frame_kind = quillora::testing::ws_frame_kind;

inline constexpr auto k_wait = 5000ms;
inline constexpr const char* k_key = "temp:fixture-key-1";
inline constexpr const char* k_expected_config =
    R"({"api_key":"temp:fixture-key-1","model":"stt-rt-v6","audio_format":"pcm_s16le","sample_rate":48000,)"
    R"("num_channels":1,"language_hints":["en"],"enable_endpoint_detection":true,"max_endpoint_delay_ms":1500,)"
    R"("translation":{"type":"two_way","language_a":"en","language_b":"ko"}})";
inline constexpr const char* k_result_a =
    R"({"tokens":[{"text":"a","is_final":true}],"total_audio_proc_ms":10})";
inline constexpr std::string_view k_keepalive_text = R"({"type":"keepalive"})";

using transport_ptr = std::shared_ptr<SttTransport>;
using connect_result = boost::system::result<transport_ptr, error::AppError>;

// "result:<token texts joined by |>", "ended" or "error:<code>".
inline std::string describe(const SttTransportEvent& event) {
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

inline std::size_t count_text(const quillora::testing::ws_recorded_connection& seen,
                              std::string_view payload) {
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
    EXPECT_TRUE(tasks_end(k_wait)) << "a connection task did not end";
  }

  // True once every connection task has ended, within `limit`.
  bool tasks_end(std::chrono::milliseconds limit) {
    return quillora::testing::poll_until(
        limit, [&] { return m_clock.use_count() == 1; }, 5ms);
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
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 20s);
  }

  connect_result try_connect(SonioxConnectorOptions o) {
    return try_connect_on(m_pool.executor(), std::move(o));
  }

  // Connects from `executor`, where the connection's tasks then run.
  connect_result try_connect_on(boost::asio::any_io_executor executor, SonioxConnectorOptions o) {
    auto body = [](SonioxConnectorOptions o) -> boost::asio::awaitable<connect_result> {
      SonioxConnector connector(std::move(o));
      TempKey key{credentials::secret_string(k_key), {}};
      SessionSettings settings;
      settings.lang_a = "en";
      settings.lang_b = "ko";
      settings.max_endpoint_delay_ms = 1500;
      co_return co_await connector.connect(key, settings, 48000);
    };
    return quillora::testing::run_awaitable(std::move(executor), body(std::move(o)), 20s);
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

  // Success once the writer sleeps on the clock until `deadline`, within k_wait.
  ::testing::AssertionResult writer_sleeps_until(runtime::clock::steady_time deadline) {
    const auto asleep = [&] {
      return m_clock->sleeper_count() == 1 && m_clock->next_deadline() == deadline;
    };
    if (quillora::testing::poll_until(k_wait, asleep, 1ms))
      return ::testing::AssertionSuccess();
    const auto in_ms = [&](runtime::clock::steady_time t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - m_clock->steady_now())
          .count();
    };
    const auto next = m_clock->next_deadline();
    return ::testing::AssertionFailure()
           << m_clock->sleeper_count() << " asleep, the first for "
           << (next ? std::to_string(in_ms(*next)) + " ms" : std::string("ever")) << ", not "
           << in_ms(deadline) << " ms";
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

  // Runs the writer alone on `socket` with `command` queued and no sender left; its owner and
  // its (absent) reader stay for the whole run. No reader runs, so whatever the writer reports
  // stays on the event channel.
  writer_run run_writer(std::shared_ptr<net::websocket_connection> socket, SttCommand command) {
    auto [command_tx, command_rx] = CommandChannel::create(k_connection_queue_size);
    auto [event_tx, event_rx] = EventChannel::create(k_connection_queue_size);
    auto [owner_tx, owner_rx] = OwnerWatch::create(std::monostate{});
    auto [reader_tx, reader_rx] = ReaderWatch::create(std::monostate{});
    auto link = std::make_shared<ConnectionLink>();
    EXPECT_TRUE(command_tx.try_send(std::move(command)));
    command_tx.reset();
    run(stt_writer_task(std::move(socket), std::move(command_rx), std::move(event_tx), link,
                        m_clock, std::move(owner_rx), std::move(reader_rx)));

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

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::optional<quillora::testing::fake_provider> m_provider;
};

}  // namespace quillora::stt::testing_support
