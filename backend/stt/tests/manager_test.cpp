// The manager's connection lifecycle in virtual time, with a connector whose attempts the test
// resolves: the late connect and its one attempt per key, the connect limit, cancellation, rate
// changes, the set-once connect result, and the stop.

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/deadline.hpp"
#include "backend/stt/session_hooks.hpp"
#include "backend/stt/stt_errors.hpp"
#include "testing/manager_fixture.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using future_outcome = std::future<stt_outcome>;

class SttManagerTest : public ManagerFixture {
 protected:
  explicit SttManagerTest(SttManagerOptions options = {}) : ManagerFixture(options) {}

  static bool ready(future_outcome& f) {
    return f.wait_for(k_settle_limit) == std::future_status::ready;
  }
  // True when the future is still pending after the pool had every chance to finish it.
  template <class T>
  bool still_pending(std::future<T>& f) {
    return f.wait_for(50ms) == std::future_status::timeout;
  }
  SttConnectionState state() { return run(m_manager->connection_state()); }

  // Waits until `callers` ensure_connected calls are in progress: each holds a share of the
  // manager while it runs or waits.
  void wait_for_callers(long callers) {
    ASSERT_TRUE(quillora::testing::poll_until(
        k_settle_limit, [&] { return m_manager.use_count() == 1 + callers; }, 1ms));
  }

  // Waits until `transport`'s close has begun and `sleepers` coroutines sleep on the clock (the
  // close limit among them).
  void wait_for_close(const fake_transport& transport, std::size_t sleepers) {
    ASSERT_TRUE(quillora::testing::poll_until(
        k_settle_limit,
        [&] { return transport.close_count() == 1 && m_clock->sleeper_count() == sleepers; }, 1ms));
  }
};

TEST_F(SttManagerTest, WithoutAKeyNothingConnects) {
  EXPECT_EQ(run(m_manager->accepted_sample_rate()), 48000u);
  EXPECT_TRUE(run(m_manager->ensure_connected(16000)));
  EXPECT_EQ(run(m_manager->accepted_sample_rate()), 16000u) << "the rate is recorded";
  EXPECT_EQ(m_connector->attempt_count(), 0u);
  EXPECT_EQ(state(), SttConnectionState::disconnected);
  EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  EXPECT_EQ(drain(), std::vector<std::string>{});
}

TEST_F(SttManagerTest, TheKeyOpensOneConnectionAtTheRateTheCaptureNames) {
  ASSERT_TRUE(keyed_start());
  EXPECT_EQ(state(), SttConnectionState::connecting);
  EXPECT_EQ(run(stt_ready(m_manager)), SttConnectionState::connecting);
  EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  EXPECT_EQ(m_connector->attempt_count(), 0u) << "the keyed start opens nothing";

  // Two callers at the same rate join one attempt; a third at another rate is refused and
  // leaves the attempt alone. 16000 is not a rate change against the initial 48000: no
  // connection has used the key yet.
  auto first = start(m_manager->ensure_connected(16000));
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  auto second = start(m_manager->ensure_connected(16000));
  wait_for_callers(2);
  auto other = run(m_manager->ensure_connected(48000));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), sample_rate_changed_while_connecting());
  EXPECT_TRUE(still_pending(first));
  EXPECT_EQ(run(stt_ready(m_manager)), SttConnectionState::connecting)
      << "an attempt in flight is not ready";
  EXPECT_EQ(m_connector->attempt(0).key, "temp:key-1");
  EXPECT_EQ(m_connector->attempt(0).sample_rate, 16000u);
  EXPECT_EQ(m_connector->attempt(0).settings, default_settings());

  auto transport = new_transport();
  m_connector->resolve(0, transport);
  ASSERT_TRUE(ready(first) && ready(second));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(m_connector->attempt_count(), 1u);
  EXPECT_EQ(state(), SttConnectionState::connected);
  EXPECT_EQ(run(m_manager->active_transport()), transport);
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection connected"}));

  // Connected at this rate: nothing more happens; 0 is refused and changes nothing (not even the
  // recorded rate, or the next call would count as a rate change).
  EXPECT_EQ(run(m_manager->ensure_connected(0)).error(), invalid_sample_rate());
  EXPECT_EQ(run(m_manager->accepted_sample_rate()), 16000u);
  EXPECT_TRUE(run(m_manager->ensure_connected(16000)));
  EXPECT_EQ(transport->close_count(), 0u);
  EXPECT_EQ(state(), SttConnectionState::connected);
  EXPECT_EQ(m_connector->attempt_count(), 1u);
}

// The key went into the connection's configuration: another rate ends the connection, and no key
// is left to open another.
TEST_F(SttManagerTest, ARateChangeWhileConnectedEndsTheConnection) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(48000);
  (void)drain();
  EXPECT_EQ(run(m_manager->ensure_connected(16000)).error(),
            sample_rate_changed_after_key_consumed());
  EXPECT_EQ(transport->close_count(), 1u);
  EXPECT_EQ(state(), SttConnectionState::failed);
  EXPECT_EQ(run(m_manager->connection_failure()), sample_rate_changed_after_key_consumed());
  EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  EXPECT_TRUE(run(m_manager->ensure_connected(44100)));
  EXPECT_TRUE(run(m_manager->ensure_connected(16000)));
  EXPECT_EQ(m_connector->attempt_count(), 1u);
  settle();
  // The stream's end after the close is the manager's own doing: not reported again.
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection failed"}));
}

// That close has the same limit as every other close: a provider that never takes the Close
// cannot hold the capture's rate change up for longer.
TEST_F(SttManagerTest, TheRateChangeCloseHasTheCloseLimit) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(48000);
  transport->set_close_mode(fake_transport::close_mode::never);
  auto changing = start(m_manager->ensure_connected(16000));
  wait_for_close(*transport, 1);
  m_clock->advance(799ms);
  EXPECT_TRUE(still_pending(changing));
  m_clock->advance(1ms);
  ASSERT_TRUE(ready(changing));
  EXPECT_EQ(changing.get().error(), sample_rate_changed_after_key_consumed());
  EXPECT_EQ(state(), SttConnectionState::failed);
}

// Every waiter of the attempt gets the timeout, the one that started it and those that joined.
TEST_F(SttManagerTest, AnAttemptPastTheConnectLimitTimesOut) {
  ASSERT_TRUE(keyed_start());
  std::vector<future_outcome> waiting;
  waiting.push_back(start(m_manager->ensure_connected(16000)));
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  waiting.push_back(start(m_manager->ensure_connected(16000)));
  waiting.push_back(start(m_manager->ensure_connected(16000)));
  wait_for_callers(3);
  wait_for_sleepers(1);
  m_clock->advance(9999ms);
  for (auto& w : waiting) {
    EXPECT_TRUE(still_pending(w));
  }
  m_clock->advance(1ms);
  for (auto& w : waiting) {
    ASSERT_TRUE(ready(w));
    EXPECT_EQ(w.get().error(), stt_connect_timeout());
  }
  EXPECT_EQ(m_connector->attempt_count(), 1u);
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection failed",
                                               "error stt_connect_timeout"}));
  // The half-open attempt is abandoned, and the key is not tried again.
  EXPECT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return m_connector->attempt_cancelled(0); }, 1ms));
  EXPECT_TRUE(run(m_manager->ensure_connected(16000)));
  EXPECT_EQ(m_connector->attempt_count(), 1u);
  EXPECT_EQ(state(), SttConnectionState::failed);
}

TEST_F(SttManagerTest, AFailedAttemptReachesEveryWaiterAndIsNotRepeated) {
  ASSERT_TRUE(keyed_start());
  auto first = start(m_manager->ensure_connected(16000));
  auto second = start(m_manager->ensure_connected(16000));
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  wait_for_callers(2);
  m_connector->resolve(0, stt_connect_failed("connection refused"));
  ASSERT_TRUE(ready(first) && ready(second));
  EXPECT_EQ(first.get().error().code, "stt_connect_failed");
  EXPECT_EQ(second.get().error().code, "stt_connect_failed");
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection failed",
                                               "error stt_connect_failed"}));
  EXPECT_EQ(run(m_manager->connection_failure()), stt_connect_failed("connection refused"));
  // Once the connect task has ended (it holds the connector until then), the spent key connects
  // nothing.
  ASSERT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return m_connector.use_count() == 2; }, 1ms));
  EXPECT_TRUE(run(m_manager->ensure_connected(16000)));
  EXPECT_EQ(m_connector->attempt_count(), 1u);
  // A new key, and a stop, leave no failure behind.
  ASSERT_TRUE(keyed_start());
  EXPECT_EQ(run(m_manager->connection_failure()), std::nullopt);
}

TEST_F(SttManagerTest, ACancelledAttemptGivesItsWaitersCancelledAndChangesNoState) {
  run(m_manager->cancel_connect());  // nothing in flight: returns at once
  ASSERT_TRUE(keyed_start());
  auto waiting = start(m_manager->ensure_connected(16000));
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  run(m_manager->cancel_connect());
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().error(), operation_cancelled());
  EXPECT_EQ(state(), SttConnectionState::connecting);
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting"}));
  EXPECT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return m_connector->attempt_cancelled(0); }, 1ms));
}

// An attempt that ignores its cancellation cannot hold the stop up (no virtual time passes), and
// the transport it yields later is closed and never installed.
TEST_F(SttManagerTest, ATransportArrivingAfterTheStopIsClosedNeverInstalled) {
  m_connector->ignore_cancellation(0);
  ASSERT_TRUE(keyed_start());
  auto waiting = start(m_manager->ensure_connected(16000));
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  ASSERT_TRUE(run(stop_stt(m_manager)));
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().error(), operation_cancelled());
  EXPECT_FALSE(m_connector->attempt_ended(0));

  auto late = new_transport();
  m_connector->resolve(0, late);
  EXPECT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return late->close_count() == 1; }, 1ms));
  EXPECT_EQ(state(), SttConnectionState::disconnected);
  EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  EXPECT_EQ(drain(),
            (std::vector<std::string>{"connection connecting", "connection disconnected"}));
}

// Nobody holds the manager any more while its attempt is in flight (its one caller gave up): the
// connect task, which holds none, closes the transport it gets and changes nothing.
TEST_F(SttManagerTest, AManagerGoneWhileConnectingEndsItsAttempt) {
  auto connector = std::make_shared<fake_connector>();
  connector->ignore_cancellation(0);  // so that the transport surely arrives after the manager went
  auto manager = SttManager::create(m_pool.executor(), connector, m_clock);
  ASSERT_TRUE(run(stt_keyed_start_task(manager, default_settings(), test_key("temp:key-9"))));
  auto caller = runtime::spawn(m_pool.executor(), manager->ensure_connected(16000));
  ASSERT_TRUE(connector->wait_for_attempts(1, k_settle_limit));
  caller.abort();
  auto ended = [](runtime::join_handle<stt_outcome>& task) -> boost::asio::awaitable<bool> {
    co_return (co_await task.join()).cancelled();
  };
  EXPECT_TRUE(run(ended(caller)));
  std::weak_ptr<SttManager> weak = manager;
  manager.reset();
  ASSERT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return weak.expired(); }, 1ms));
  auto transport = std::make_shared<fake_transport>();
  connector->resolve(0, transport);
  EXPECT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return transport->close_count() == 1; }, 1ms));
  EXPECT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return connector.use_count() == 1; }, 1ms))
      << "the connect task and its attempt ended";
}

TEST_F(SttManagerTest, TheFirstStoredOutcomeWins) {
  auto cell = std::make_shared<ConnectResultCell>(16000);
  auto waiting = start(stt_await_connect_result(cell));
  EXPECT_TRUE(still_pending(waiting));
  SttManager::store_connect_result(cell, stt_outcome());
  SttManager::store_connect_result(cell, operation_cancelled());
  ASSERT_TRUE(ready(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(run(stt_await_connect_result(cell))) << "later waiters get the same outcome";
}

TEST_F(SttManagerTest, StopWithNothingConnectedAndStopTwice) {
  ASSERT_TRUE(run(stop_stt(m_manager)));
  ASSERT_TRUE(run(stop_stt(m_manager)));
  EXPECT_EQ(drain(),
            (std::vector<std::string>{"connection disconnected", "connection disconnected"}));
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  ASSERT_TRUE(run(stop_stt(m_manager)));
  ASSERT_TRUE(run(stop_stt(m_manager)));
  EXPECT_EQ(transport->close_count(), 1u) << "the second stop closes nothing";
  settle();
  EXPECT_EQ(drain(),
            (std::vector<std::string>{"connection connecting", "connection connected",
                                      "connection disconnected", "connection disconnected"}));
  // The key went with the stop.
  EXPECT_TRUE(run(m_manager->ensure_connected(16000)));
  EXPECT_EQ(m_connector->attempt_count(), 1u);
}

// A provider that never takes the Close: the stop returns the close timeout at 800 ms, has
// published it, and holds no transport.
TEST_F(SttManagerTest, AStopReturnsWithinTheCloseLimitWhenTheProviderNeverAnswers) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  transport->set_close_mode(fake_transport::close_mode::never);
  auto stopping = start(stop_stt(m_manager));
  wait_for_close(*transport, 1);
  m_clock->advance(799ms);
  EXPECT_TRUE(still_pending(stopping));
  m_clock->advance(1ms);
  ASSERT_TRUE(ready(stopping));
  EXPECT_EQ(stopping.get().error(), stt_close_timeout());
  EXPECT_EQ(drain(),
            (std::vector<std::string>{"connection connecting", "connection connected",
                                      "connection disconnected", "error stt_close_timeout"}));
  EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  EXPECT_EQ(state(), SttConnectionState::disconnected);
}

// The stop runs as a task of its own: its caller giving up after 100 ms does not cut it short.
TEST_F(SttManagerTest, TheStopTaskFinishesAfterItsCallerGaveUp) {
  ASSERT_TRUE(keyed_start());
  auto transport = connect(16000);
  transport->set_close_mode(fake_transport::close_mode::never);
  (void)drain();
  auto caller = [](std::shared_ptr<SttManager> manager,
                   std::shared_ptr<runtime::clock> clock) -> boost::asio::awaitable<bool> {
    auto bounded = co_await runtime::with_deadline(*clock, 100ms, stop_stt(std::move(manager)));
    co_return bounded.has_value();
  };
  auto gave_up = quillora::testing::start_awaitable(m_pool.executor(), caller(m_manager, m_clock));
  wait_for_close(*transport, 2);  // the caller's 100 ms and the close's 800 ms
  m_clock->advance(100ms);
  ASSERT_EQ(gave_up.wait_for(k_settle_limit), std::future_status::ready);
  EXPECT_FALSE(gave_up.get());
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection disconnected"}));
  wait_for_sleepers(1);
  m_clock->advance(700ms);
  settle();  // the stop task has ended: only the receive task holds the manager
  EXPECT_EQ(drain(), (std::vector<std::string>{"error stt_close_timeout"}));
  EXPECT_EQ(state(), SttConnectionState::disconnected);
}

TEST_F(SttManagerTest, AStopWhileConnectingCancelsTheAttempt) {
  ASSERT_TRUE(keyed_start());
  auto waiting = start(m_manager->ensure_connected(16000));
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  ASSERT_TRUE(run(stop_stt(m_manager)));
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().error(), operation_cancelled());
  EXPECT_EQ(state(), SttConnectionState::disconnected);
}

// A lifecycle task's own outcome passes through unchanged; one that threw or was aborted becomes
// the lifecycle failure. The task sleeps one second of virtual time before it ends.
TEST_F(SttManagerTest,
       AwaitLifecycleTaskPassesOutcomesAndTurnsAbnormalEndsIntoTheLifecycleFailure) {
  enum class ending { returns_success, returns_error, throws, aborted };
  struct lifecycle_case {
    std::string name;
    ending how;
    stt_outcome expected;
  };
  const error::AppError lifecycle_failed =
      error::AppError::create("stt_lifecycle_failed", "stt", "The STT lifecycle operation failed",
                              false, "Restart the session");
  const std::vector<lifecycle_case> cases = {
      {"returns success", ending::returns_success, stt_outcome()},
      {"returns its error", ending::returns_error, stt_close_timeout()},
      {"throws while awaited", ending::throws, lifecycle_failed},
      {"aborted before it ended", ending::aborted, lifecycle_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [](std::shared_ptr<runtime::clock> clock,
                   ending how) -> boost::asio::awaitable<stt_outcome> {
      co_await clock->sleep_for(1s);
      if (how == ending::throws) {
        throw std::runtime_error("a fault in the task");
      }
      if (how == ending::returns_error) {
        co_return stt_close_timeout();
      }
      co_return stt_outcome();
    };
    auto task = runtime::spawn(on_a_strand(), body(m_clock, c.how));
    wait_for_sleepers(1);
    if (c.how == ending::aborted) {
      task.abort();
    }
    auto awaited = start(await_lifecycle_task(std::move(task)));
    if (c.how != ending::aborted) {
      EXPECT_TRUE(still_pending(awaited));
      m_clock->advance(1s);
    }
    ASSERT_TRUE(ready(awaited));
    const stt_outcome got = awaited.get();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    wait_for_sleepers(0);
  }
}

// `cancel_connect` waits for a connect task that has left its race and is closing a transport
// it may not install. Such a task arises when a keyed start cannot close the previous connection
// (so the manager is closed) after a same-rate `ensure_connected` has already taken the new key
// for an attempt, and that attempt then yields a transport. The task's close then outlasts the
// cancel signal; how `cancel_connect` ends depends on the task:
// - it ends within the wait (the close limit is shorter): its own operation_cancelled;
// - it does not end within the wait (a close limit longer than the wait): aborted when the wait
//   is over, its waiters get operation_cancelled;
// - it ends abnormally (the transport's close throws): stt_connect_teardown_failed.
struct cancel_wait_row {
  std::string name;
  SttManagerOptions options;
  fake_transport::close_mode late_close;  // `never`, or `throws` when the row's time comes
  std::chrono::milliseconds ends_after;   // after `cancel_connect` began
  error::AppError waiters_get;
};

void PrintTo(const cancel_wait_row& row, std::ostream* os) {
  *os << row.name;
}

class CancelConnectWaitTest : public SttManagerTest,
                              public ::testing::WithParamInterface<cancel_wait_row> {
 protected:
  CancelConnectWaitTest() : SttManagerTest(GetParam().options) {}
};

TEST_P(CancelConnectWaitTest, WaitsForATaskClosingARefusedTransport) {
  const cancel_wait_row& row = GetParam();
  ASSERT_TRUE(keyed_start());
  auto previous = connect(16000);
  previous->set_close_mode(fake_transport::close_mode::never);
  auto restarting = start(stt_keyed_start_task(m_manager, default_settings(), test_key("temp:2")));
  wait_for_close(*previous, 1);
  auto waiting = start(m_manager->ensure_connected(16000));
  ASSERT_TRUE(m_connector->wait_for_attempts(2, k_settle_limit));
  wait_for_sleepers(2);  // the previous connection's close and the new attempt's connect limit
  m_clock->advance(row.options.close_limit);
  ASSERT_TRUE(ready(restarting));
  EXPECT_EQ(restarting.get().error(), stt_close_timeout());
  EXPECT_TRUE(still_pending(waiting));

  auto late = new_transport();
  late->set_close_mode(row.late_close);
  m_connector->resolve(1, late);
  wait_for_close(*late, 1);  // the task left its race: only the close limit sleeps
  auto cancelling = start(m_manager->cancel_connect());
  wait_for_sleepers(2);  // the close limit and the cancel wait
  m_clock->advance(row.ends_after - 1ms);
  EXPECT_TRUE(still_pending(cancelling));
  EXPECT_TRUE(still_pending(waiting));
  m_clock->advance(1ms);
  if (row.late_close == fake_transport::close_mode::throws) {
    late->release_close();
  }
  ASSERT_EQ(cancelling.wait_for(k_settle_limit), std::future_status::ready);
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().error(), row.waiters_get);
  EXPECT_EQ(run(m_manager->active_transport()), nullptr);
  EXPECT_EQ(state(), SttConnectionState::failed);
  EXPECT_EQ(drain(), (std::vector<std::string>{"connection connecting", "connection connected",
                                               "connection failed", "error stt_close_timeout"}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CancelConnectWaitTest,
    ::testing::Values(
        cancel_wait_row{"TheTaskEndsWithinTheWait", SttManagerOptions{},
                        fake_transport::close_mode::never, 800ms, operation_cancelled()},
        cancel_wait_row{"ATaskStillClosingAfterTheWaitIsAborted",
                        SttManagerOptions{
                            .connect_limit = 10000ms, .cancel_wait = 1000ms, .close_limit = 1500ms},
                        fake_transport::close_mode::never, 1000ms, operation_cancelled()},
        cancel_wait_row{"ATaskEndingAbnormallyIsATeardownFailure", SttManagerOptions{},
                        fake_transport::close_mode::throws, 300ms, stt_connect_teardown_failed()}),
    [](const ::testing::TestParamInfo<cancel_wait_row>& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::stt
