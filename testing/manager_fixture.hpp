#pragma once

// The manager on a pool of four worker threads and the manual clock, with a subscriber that the
// test reads as whole lists of described events. Time moves only when the test says so; after
// every step the fixture waits until the manager's tasks have done what is due (no sleeps that
// guess at the machine's speed).

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/stt/manager.hpp"
#include "backend/stt/soniox_protocol.hpp"
#include "backend/stt/wall_clock.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/manager_fakes.hpp"
#include "testing/polling.hpp"

namespace quillora::stt::testing_support {

using namespace std::chrono_literals;

inline constexpr auto k_settle_limit = 20s;

// "t+<ms>" relative to `t0`.
inline std::string at(std::int64_t ms, std::int64_t t0) {
  return "t+" + std::to_string(ms - t0);
}

// One line per event:
//   connection <state>
//   result #<seqnum> <time> partial|final "<text>"            (transcript)
//   result #<seqnum> <time> partial|final <lang> "<text>"     (translation)
//   subtitle <line time> [<source language unless en>] "<original>" [-> <lang> "<text>"] [final]
//            [cue "<text>"]
//   error <code>
//   frame <command>                                           (what the transport received)
inline std::string describe(const SttEvent& event, std::int64_t t0) {
  if (const auto* c = std::get_if<SttEvent::Connection>(&event.value)) {
    return "connection " + std::string(to_string(c->state));
  }
  if (const auto* r = std::get_if<SttEvent::Result>(&event.value)) {
    const SttResultPayload& p = r->payload;
    std::string line = "result #" + std::to_string(p.seqnum) + " " + at(p.time, t0) +
                       (p.end_of_segment ? " final" : " partial");
    for (const auto& w : p.words) {
      line += " \"" + w.text + "\"";
    }
    for (const auto& t : p.trans) {
      line += " " + t.lang;
      for (const auto& text : t.texts) {
        line += " \"" + text + "\"";
      }
    }
    return line;
  }
  if (const auto* s = std::get_if<SttEvent::Subtitle>(&event.value)) {
    const SubtitleUpdate& u = s->update;
    const std::string prefix = "stt-segment-";
    std::string line = "subtitle ";
    line += u.id.starts_with(prefix) ? at(std::stoll(u.id.substr(prefix.size())), t0) : u.id;
    if (u.source_lang != "en") {
      line += " [" + u.source_lang + "]";
    }
    line += " \"" + u.original_text + "\"";
    if (!u.target_lang.empty()) {
      line += " -> " + u.target_lang + " \"" + u.translated_text + "\"";
    }
    if (u.is_final) {
      line += " final";
    }
    if (u.tts) {
      line += " cue \"" + u.tts->text + "\"";
    }
    return line;
  }
  const auto& e = std::get<SttEvent::Error>(event.value).error;
  if (e.code == "test_frame") {
    return "frame " + e.message;
  }
  return "error " + e.code;
}

inline SttEvent test_event(std::string code, std::string message = {}) {
  return SttEvent{
      SttEvent::Error{error::AppError::with_message(code, "stt", std::move(message), false)}};
}

// A provider Text frame as the reader hands it on.
inline SonioxResult provider_result(std::string_view json) {
  auto parsed = parse_soniox_message(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? std::move(*parsed) : SonioxResult{};
}

class ManagerFixture : public ::testing::Test {
 protected:
  explicit ManagerFixture(SttManagerOptions options = {}) {
    m_manager = SttManager::create(m_pool.executor(), m_connector, m_clock, options);
    m_events = m_manager->subscribe();
    m_t0 = wall_clock_ms(*m_clock);
  }

  void TearDown() override {
    // Every task that holds the manager must end once the session side is stopped. Virtual time
    // moves on until the stop is through (a test may leave a close hanging).
    auto stopping = start(stt_stop_task(m_manager));
    for (int i = 0; i < 1000 && stopping.wait_for(5ms) != std::future_status::ready; ++i) {
      m_clock->advance(1s);
    }
    ASSERT_EQ(stopping.wait_for(k_settle_limit), std::future_status::ready);
    for (const auto& t : m_transports) {
      t->end_stream(false);
    }
    (void)quillora::testing::poll_until(
        k_settle_limit,
        [&] {
          return static_cast<std::size_t>(m_manager.use_count()) == 1 + m_clock->sleeper_count();
        },
        1ms);
    m_clock->advance(1h);
    EXPECT_TRUE(quillora::testing::poll_until(
        k_settle_limit, [&] { return m_manager.use_count() == 1; }, 1ms))
        << "a task still holds the manager";
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(on_a_strand(), std::move(op), 60s);
  }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(on_a_strand(), std::move(op));
  }

  // Each operation a test runs gets a strand of its own, as every task of the program runs on
  // one: the kit's waits and races rely on a coroutine's cancellation and its completions never
  // running at the same time on two threads.
  boost::asio::any_io_executor on_a_strand() {
    return runtime::detail::make_task_strand(m_pool.executor());
  }

  stt_outcome keyed_start(SessionSettings settings = default_settings(),
                          std::string key = "temp:key-1") {
    return run(stt_keyed_start_task(m_manager, std::move(settings), test_key(std::move(key))));
  }

  static SessionSettings default_settings() {
    SessionSettings s;
    s.lang_a = "en";
    s.lang_b = "es";
    return s;
  }

  // ensure_connected(rate) whose attempt (number `attempt`) the fake resolves with a new
  // transport; the transport reports its finalize requests as "frame" events.
  std::shared_ptr<fake_transport> connect(std::uint32_t rate, std::size_t attempt = 0) {
    auto pending = start(m_manager->ensure_connected(rate));
    EXPECT_TRUE(m_connector->wait_for_attempts(attempt + 1, k_settle_limit));
    auto transport = new_transport();
    m_connector->resolve(attempt, transport);
    EXPECT_EQ(pending.wait_for(k_settle_limit), std::future_status::ready);
    auto outcome = pending.get();
    EXPECT_TRUE(outcome) << outcome.error().message;
    // The connect task and its attempt hold the connector until they end; only then has the task
    // cleared the manager's record of the attempt.
    EXPECT_TRUE(quillora::testing::poll_until(
        k_settle_limit, [&] { return m_connector.use_count() == 2; }, 1ms));
    return transport;
  }

  std::shared_ptr<fake_transport> new_transport() {
    auto transport = std::make_shared<fake_transport>();
    std::weak_ptr<SttManager> weak = m_manager;
    transport->on_command([weak](std::string_view command) {
      if (command != "finalize") {
        return;
      }
      if (auto manager = weak.lock()) {
        manager->publish(test_event("test_frame", std::string(command)));
      }
    });
    m_transports.push_back(transport);
    return transport;
  }

  // Waits until nothing the manager does is due: every receive task waits for its next event and
  // every other task still holding the manager is a flush task asleep on the clock. A receive task
  // at work, or a task woken and not yet done, holds a share that this count does not explain.
  void settle() {
    const bool settled = quillora::testing::poll_until(
        k_settle_limit,
        [&] {
          std::size_t receivers = 0;
          for (const auto& t : m_transports) {
            receivers += t->idle() ? 1 : 0;
          }
          return static_cast<std::size_t>(m_manager.use_count()) ==
                 1 + receivers + m_clock->sleeper_count();
        },
        1ms);
    ASSERT_TRUE(settled) << "the manager's tasks did not settle";
  }

  // Waits until `count` coroutines sleep on the clock (a deadline armed, a flush task parked).
  void wait_for_sleepers(std::size_t count) {
    ASSERT_TRUE(quillora::testing::poll_until(
        k_settle_limit, [&] { return m_clock->sleeper_count() == count; }, 1ms))
        << m_clock->sleeper_count() << " sleepers, not " << count;
  }

  // Moves virtual time to `ms` after the start, stopping at every deadline on the way so that each
  // task wakes at its own time.
  void advance_to(std::int64_t ms) {
    const auto target = m_start + std::chrono::milliseconds(ms);
    for (;;) {
      const auto next = m_clock->next_deadline();
      if (!next || *next > target) {
        break;
      }
      m_clock->advance(*next - m_clock->steady_now());
      settle();
    }
    m_clock->advance(target - m_clock->steady_now());
    settle();
  }

  // Every event published since the last drain, described.
  std::vector<std::string> drain() {
    m_manager->publish(test_event("test_marker"));
    return run(read_to_marker(m_events, m_t0));
  }

  static boost::asio::awaitable<std::vector<std::string>> read_to_marker(
      runtime::broadcast<SttEvent>::receiver& events, std::int64_t t0) {
    std::vector<std::string> seen;
    for (;;) {
      auto received = co_await events.recv();
      if (!received) {
        seen.push_back(received.error().is_lagged()
                           ? "lagged " + std::to_string(received.error().skipped())
                           : "closed");
        co_return seen;
      }
      const auto* e = std::get_if<SttEvent::Error>(&received->value);
      if (e && e->error.code == "test_marker") {
        co_return seen;
      }
      seen.push_back(describe(*received, t0));
    }
  }

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  const runtime::clock::steady_time m_start = m_clock->steady_now();
  std::shared_ptr<fake_connector> m_connector = std::make_shared<fake_connector>();
  std::shared_ptr<SttManager> m_manager;
  runtime::broadcast<SttEvent>::receiver m_events;
  std::int64_t m_t0 = 0;
  std::vector<std::shared_ptr<fake_transport>> m_transports;
};

}  // namespace quillora::stt::testing_support
