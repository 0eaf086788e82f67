#pragma once

// The bridges over the application state as start-up builds it, with the headless shell recording
// every send, the real session coordinator over a scripted session runtime, scripted capture
// sources under the real audio controller, fake text-to-speech, usage and sign-in, and a manual
// clock. The tasks run on a pool of four threads; the test thread waits on the shell's record.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_shell/event_bridges.hpp"
#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/events/page_names.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/session/coordinator.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_session_runtime.hpp"
#include "testing/fake_sources.hpp"
#include "testing/fake_tts.hpp"
#include "testing/fake_usage.hpp"
#include "testing/headless_shell.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::app_shell::testing_support {

using session::SessionPhase;
using session::SessionSnapshot;
using session::testing_support::fake_session_runtime;
using session::testing_support::runtime_op;

inline const entitlement::EntitlementSource k_bridge_source{
    entitlement::EntitlementSourceType::account, "account-1"};

// "emit LABEL EVENT PAYLOAD", as the headless shell records a send.
inline std::string emit_line(std::string_view label, std::string_view event,
                             std::string_view payload) {
  return "emit " + std::string(label) + " " + std::string(event) + " " + std::string(payload);
}

inline std::string session_line(const SessionSnapshot& snapshot) {
  return emit_line(events::k_controls_label, "session://state", session::to_json(snapshot));
}

inline std::string app_error_line(const error::AppError& error) {
  return emit_line(events::k_controls_label, events::k_app_error_event,
                   error::to_event_json(error));
}

// A snapshot as `mark_failed` leaves it.
inline SessionSnapshot failed_form(SessionSnapshot snapshot) {
  snapshot.phase = SessionPhase::error;
  snapshot.stt_connection = stt::SttConnectionState::failed;
  return snapshot;
}

class EventBridgeFixture : public ::testing::Test {
 protected:
  EventBridgeFixture() {
    app_state_inputs inputs;
    inputs.env = m_environment.getter();
    inputs.open_credential = [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
    inputs.executor = pool.executor();
    inputs.clock = clock;
    inputs.microphone = [script = microphone] {
      return std::make_unique<audio::testing_support::fake_microphone>(script);
    };
    inputs.system_audio = [script = system_audio] {
      return std::make_unique<audio::testing_support::fake_system_audio>(script);
    };
    state = make_app_state(std::move(inputs));
    state->session = session::SessionCoordinator::create(runtime, *clock, pool.executor());
    state->tts = tts;
    state->usage = usage;
    state->device_auth = device;
    app = app_handle{shell, state};
  }

  ~EventBridgeFixture() override {
    for (const auto& task : m_tasks)
      task.abort();
    runtime->release_all();
    app = {};
    // Every bridge holds the state; once they are all gone only the fixture does.
    EXPECT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                              [this] { return state.use_count() == 1; }));
    EXPECT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                              [this] { return state->session.use_count() == 1; }));
    (void)state->runtime->parts().audio->stop_microphone();
  }

  void keep(runtime::join_handle<void> task) { m_tasks.push_back(std::move(task)); }
  void keep(std::optional<runtime::join_handle<void>> task) {
    ASSERT_TRUE(task.has_value());
    keep(std::move(*task));
  }

  // The sends and reloads the shell saw, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (auto& line : shell->calls()) {
      if (line.starts_with("emit ") || line.starts_with("reload "))
        out.push_back(std::move(line));
    }
    return out;
  }

  // Waits (a generous real-time bound) until at least `count` sends were recorded.
  std::vector<std::string> wait_sent(std::size_t count) const {
    EXPECT_TRUE(quillora::testing::poll_until(std::chrono::seconds(10),
                                              [&] { return sent().size() >= count; }))
        << "only " << sent().size() << " of " << count << " sends came";
    return sent();
  }

  // Brings the session into `phase` through the coordinator itself. Starting and stopping are
  // held at their first step until `release_session()`.
  void enter_phase(SessionPhase phase) {
    switch (phase) {
      case SessionPhase::idle:
        return;
      case SessionPhase::starting:
        // The record says starting from the step after the sign-in check on.
        runtime->hold(runtime_op::prepare_usage);
        m_start = quillora::testing::start_awaitable(
            pool.executor(), state->session->start(stt::SessionSettings{}, k_bridge_source));
        ASSERT_TRUE(runtime->wait_for_calls(2));
        break;
      case SessionPhase::running:
        start_running();
        break;
      case SessionPhase::stopping:
        start_running();
        runtime->hold(runtime_op::stop_capture);
        m_stop = quillora::testing::start_awaitable(pool.executor(), state->session->stop());
        ASSERT_TRUE(runtime->wait_for_calls(m_calls_after_start + 1));
        break;
      case SessionPhase::error:
        start_running();
        (void)state->session->mark_failed();
        break;
    }
    ASSERT_EQ(state->session->snapshot().phase, phase);
  }

  void release_session() { runtime->release_all(); }

  // Calls of the session runtime after the session came up.
  std::vector<std::string> calls_after_start() const {
    auto all = runtime->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(m_calls_after_start), all.end()};
  }

  // Starts the fake microphone under the real controller, so that its running flag holds.
  void run_microphone() {
    ASSERT_TRUE(state->runtime->parts().audio->start_microphone().has_value());
    ASSERT_TRUE(state->runtime->parts().audio->microphone_running_flag());
  }

  quillora::testing::io_thread_pool pool{4};
  std::shared_ptr<runtime::manual_clock> clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<quillora::testing::headless_shell> shell =
      std::make_shared<quillora::testing::headless_shell>();
  std::shared_ptr<fake_session_runtime> runtime = std::make_shared<fake_session_runtime>();
  std::shared_ptr<quillora::testing::fake_tts> tts =
      std::make_shared<quillora::testing::fake_tts>();
  std::shared_ptr<quillora::testing::fake_usage> usage =
      std::make_shared<quillora::testing::fake_usage>();
  std::shared_ptr<quillora::testing::fake_device_session> device =
      std::make_shared<quillora::testing::fake_device_session>();
  std::shared_ptr<audio::testing_support::mic_script> microphone =
      std::make_shared<audio::testing_support::mic_script>();
  std::shared_ptr<audio::testing_support::system_script> system_audio =
      std::make_shared<audio::testing_support::system_script>();
  std::shared_ptr<AppState> state;
  app_handle app;

 private:
  void start_running() {
    auto started = quillora::testing::start_awaitable(
        pool.executor(), state->session->start(stt::SessionSettings{}, k_bridge_source));
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(started.get().has_value());
    m_calls_after_start = runtime->calls().size();
  }

  testing_support::fake_environment m_environment;
  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  std::vector<runtime::join_handle<void>> m_tasks;
  std::future<session::app_result<SessionSnapshot>> m_start;
  std::future<session::app_result<SessionSnapshot>> m_stop;
  std::size_t m_calls_after_start = 0;
};

}  // namespace quillora::app_shell::testing_support
