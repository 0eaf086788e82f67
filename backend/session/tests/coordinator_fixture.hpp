#pragma once

// The coordinator on a pool of four threads, as the program runs it, with a scripted runtime, a
// recording emitter and a manual clock. Calls run as tasks on the pool; the test thread waits on
// their futures or on the runtime's call log, and moves the clock itself.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/session/session_commands.hpp"
#include "testing/fake_session_runtime.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/recording_emitter.hpp"

namespace quillora::session::testing_support {

using entitlement::EntitlementSource;
using entitlement::EntitlementSourceType;
using snapshot_result = app_result<SessionSnapshot>;

inline const EntitlementSource k_account{EntitlementSourceType::account, "authenticated-account"};

class CoordinatorFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every task the test left behind ends before the clock and the pool go.
    runtime->release_all();
    EXPECT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                              [this] { return coordinator.use_count() == 1; }));
  }

  std::future<snapshot_result> begin_start(SessionSettingsInput input = {},
                                           EntitlementSource source = k_account) {
    return quillora::testing::start_awaitable(
        pool.executor(), start_session(*coordinator, emitter, std::move(input), std::move(source)));
  }

  std::future<snapshot_result> begin_stop() {
    return quillora::testing::start_awaitable(pool.executor(), stop_session(*coordinator, emitter));
  }

  static snapshot_result finish(std::future<snapshot_result>& call) {
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish";
      std::abort();
    }
    return call.get();
  }

  // A running session with `tts` on or off; the call log and the events are emptied afterwards.
  void start_running(bool tts = false) {
    SessionSettingsInput input;
    input.tts_enabled = tts;
    auto started = begin_start(input);
    ASSERT_TRUE(finish(started).has_value());
    ASSERT_EQ(coordinator->snapshot().phase, SessionPhase::running);
    m_log_offset = runtime->calls().size();
    m_event_offset = emitter.events().size();
  }

  // The calls since start_running.
  std::vector<std::string> new_calls() const {
    auto all = runtime->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(m_log_offset), all.end()};
  }

  std::vector<quillora::testing::recording_emitter::sent_event> new_events() const {
    auto all = emitter.events();
    return {all.begin() + static_cast<std::ptrdiff_t>(m_event_offset), all.end()};
  }

  bool wait_new_calls(std::size_t count) { return runtime->wait_for_calls(m_log_offset + count); }

  // Waits until `count` coroutines sleep on the clock, then moves it by `step`.
  void advance_when_sleeping(std::size_t count, std::chrono::steady_clock::duration step) {
    ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                              [&] { return clock.sleeper_count() >= count; }));
    clock.advance(step);
  }

  quillora::testing::io_thread_pool pool{4};
  runtime::manual_clock clock;
  std::shared_ptr<fake_session_runtime> runtime = std::make_shared<fake_session_runtime>();
  std::shared_ptr<SessionCoordinator> coordinator =
      SessionCoordinator::create(runtime, clock, pool.executor());
  quillora::testing::recording_emitter emitter;

 private:
  std::size_t m_log_offset = 0;
  std::size_t m_event_offset = 0;
};

inline error::AppError hook_error(std::string code) {
  return error::AppError::create(code, "session", "hook failed: " + code, true);
}

}  // namespace quillora::session::testing_support
