// The shutdown in virtual time: the first exit request is held back until the session stop ends
// and no usage stop request is under way, or until three seconds pass; later requests pass, and
// the program always ends with code 0.

#include "backend/app_shell/shutdown.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/session/session_commands.hpp"
#include "testing/fake_session_runtime.hpp"
#include "testing/fake_usage.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;
using session::testing_support::fake_session_runtime;
using session::testing_support::runtime_op;

// The exit codes asked for, in order.
class exit_recorder {
 public:
  exit_with_code callback() {
    return [this](int code) {
      std::lock_guard lock(m_mutex);
      m_codes.push_back(code);
    };
  }
  std::vector<int> codes() const {
    std::lock_guard lock(m_mutex);
    return m_codes;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<int> m_codes;
};

class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    app_state_inputs inputs;
    inputs.env = m_environment.getter();
    inputs.open_credential = [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
    inputs.executor = m_pool.executor();
    inputs.clock = m_clock;
    m_state = make_app_state(std::move(inputs));
    // The session's hooks are scripted, so a stop can be made to hang.
    m_state->session = session::SessionCoordinator::create(m_runtime, *m_clock, m_pool.executor());
  }

  ~ShutdownTest() override {
    m_runtime->release_all();
    EXPECT_TRUE(
        quillora::testing::poll_until(10s, [this] { return m_state->session.use_count() == 1; }));
  }

  // A start that holds the coordinator's operation lock until released: a stop behind it waits
  // without its own deadline running.
  void hold_a_start() {
    m_runtime->hold(runtime_op::require_device_auth);
    m_start = quillora::testing::start_awaitable(
        m_pool.executor(),
        m_state->session->start(stt::SessionSettings{},
                                entitlement::EntitlementSource{
                                    entitlement::EntitlementSourceType::account, "account-1"}));
    ASSERT_TRUE(m_runtime->wait_for_calls(1));
  }

  bool wait_for_exit(std::size_t count) {
    return quillora::testing::poll_until(10s, [&] { return m_exits.codes().size() >= count; });
  }

  testing_support::fake_environment m_environment;
  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  std::shared_ptr<fake_session_runtime> m_runtime = std::make_shared<fake_session_runtime>();
  std::shared_ptr<AppState> m_state;
  std::future<session::app_result<session::SessionSnapshot>> m_start;
  exit_recorder m_exits;
};

TEST_F(ShutdownTest, AnIdleSessionEndsTheProgramWithZeroWhateverCodeWasAsked) {
  for (const std::optional<int> asked : {std::optional<int>{}, std::optional<int>{3}}) {
    SCOPED_TRACE(asked ? *asked : -1);
    m_state->shutting_down = false;
    const auto before = m_exits.codes().size();
    EXPECT_EQ(on_exit_request(*m_state, asked, m_exits.callback()), exit_decision::prevent);
    ASSERT_TRUE(wait_for_exit(before + 1));
    EXPECT_EQ(m_exits.codes().back(), 0);
    EXPECT_TRUE(m_state->shutting_down.load());
  }
}

TEST_F(ShutdownTest, AHangingStopIsDroppedThreeSecondsAfterTheTaskStarted) {
  hold_a_start();
  EXPECT_EQ(on_exit_request(*m_state, 1, m_exits.callback()), exit_decision::prevent);
  // The shutdown's deadline is the only sleeper: the stop still waits for the start.
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock->sleeper_count() >= 1; }));
  m_clock->advance(k_shutdown_deadline - 1ms);
  // Nothing can end the wait now but the deadline; give the pool a moment to show a wrong exit.
  EXPECT_FALSE(quillora::testing::poll_until(200ms, [&] { return !m_exits.codes().empty(); }));
  m_clock->advance(1ms);
  ASSERT_TRUE(wait_for_exit(1));
  EXPECT_EQ(m_exits.codes(), std::vector<int>{0});
}

TEST_F(ShutdownTest, ALaterRequestPassesWhileTheShutdownWaits) {
  hold_a_start();
  EXPECT_EQ(on_exit_request(*m_state, std::nullopt, m_exits.callback()), exit_decision::prevent);
  EXPECT_EQ(on_exit_request(*m_state, std::nullopt, m_exits.callback()), exit_decision::proceed);
  EXPECT_EQ(on_exit_request(*m_state, 0, m_exits.callback()), exit_decision::proceed);
  // Only the first request spawned a shutdown: one exit once the stop goes through.
  m_runtime->release_all();
  ASSERT_TRUE(wait_for_exit(1));
  EXPECT_FALSE(quillora::testing::poll_until(200ms, [&] { return m_exits.codes().size() > 1; }));
  EXPECT_EQ(m_exits.codes(), std::vector<int>{0});
}

// The lease's stop request, still under way after the session stop, keeps the exit back until it
// ends, and for no more than the shutdown's three seconds.
TEST_F(ShutdownTest, TheExitWaitsForAUsageStopStillUnderWay) {
  auto usage = std::make_shared<quillora::testing::fake_usage>();
  m_state->usage = usage;

  usage->hold_stops();
  EXPECT_EQ(on_exit_request(*m_state, std::nullopt, m_exits.callback()), exit_decision::prevent);
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock->sleeper_count() >= 1; }));
  EXPECT_FALSE(quillora::testing::poll_until(200ms, [&] { return !m_exits.codes().empty(); }));
  usage->release_stops();
  ASSERT_TRUE(wait_for_exit(1));

  m_state->shutting_down = false;
  usage->hold_stops();
  EXPECT_EQ(on_exit_request(*m_state, std::nullopt, m_exits.callback()), exit_decision::prevent);
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock->sleeper_count() >= 1; }));
  m_clock->advance(k_shutdown_deadline - 1ms);
  EXPECT_FALSE(quillora::testing::poll_until(200ms, [&] { return m_exits.codes().size() > 1; }));
  m_clock->advance(1ms);
  ASSERT_TRUE(wait_for_exit(2));
  EXPECT_EQ(m_exits.codes(), (std::vector<int>{0, 0}));
  usage->release_stops();
}

}  // namespace
}  // namespace quillora::app_shell
