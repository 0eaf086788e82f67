#pragma once

// The usage manager (see usage_manager_harness.hpp) over the scripted usage API and a scripted
// device sign-in. Every token and proof here holds the marker
// "sEcReT", which the suite's whole output is scanned for.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/usage/tests/scripted_usage_api.hpp"
#include "backend/usage/tests/usage_manager_harness.hpp"
#include "backend/usage/usage_manager.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::usage::testing_support {

using namespace std::chrono_literals;

// The phases and the calls as the suites compare them.
using calls_t = std::vector<std::string>;
using phases_t = std::vector<UsagePhase>;
inline constexpr auto k_stopped = UsagePhase::stopped;
inline constexpr auto k_prepared = UsagePhase::prepared;
inline constexpr auto k_active = UsagePhase::active;
inline constexpr auto k_recovering = UsagePhase::recovering;
inline constexpr auto k_exhausted = UsagePhase::exhausted;

inline const EdgeError k_network =
    EdgeError::create("network_error", "The usage service is unreachable");

// An operation's answer for "lease-1" (version 50, 30 s billed) with the given status, stop flag,
// proofs and error code.
inline OperationResponse answer_with(std::string status, bool stop, bool proofs,
                                     std::optional<std::string> error_code = std::nullopt) {
  auto answer = wire_operation(wire_lease("lease-1", std::move(status), 50, 30, stop),
                               proofs ? std::optional<std::string>("tts-sEcReT-x") : std::nullopt);
  if (error_code)
    answer.error = WireError{*error_code, "The service says so"};
  return answer;
}

inline constexpr std::string_view k_device_id = "5d2c8e1a-3f4b-4a6c-9d7e-8f0a1b2c3d4e";
inline constexpr std::string_view k_token = "at-sEcReT-1";

inline std::vector<UsagePhase> phases_of(const std::vector<UsageSnapshot>& snapshots) {
  std::vector<UsagePhase> out;
  for (const auto& s : snapshots)
    out.push_back(s.phase);
  return out;
}

class UsageManagerFixture : public UsageManagerBaseFixture<::testing::Test> {
 protected:
  UsageManagerFixture() { renew(); }

  ~UsageManagerFixture() override { settle(); }

  // A new manager over a new scripted API, its snapshots collected from now on, and the device
  // signed in again.
  void renew() {
    m_device->sign_in(std::string(k_token));
    m_device->set_device_id(std::string(k_device_id));
    m_api = std::make_shared<scripted_usage_api>();
    m_manager = UsageManager::with_time(m_api, m_device, m_clock);
    watch_manager();
  }

  // Ends everything the test left running on the manager: held calls released, the lease stopped
  // (which ends the heartbeat) and its stop settled, the collector ended; then waits until no task
  // holds the manager or sleeps on the clock.
  void settle() {
    if (!m_manager)
      return;
    for (const char* op : {"prepare", "activate", "heartbeat", "stop", "summary"})
      m_api->release(op);
    (void)run(m_manager->stop());
    run(m_manager->stops_settled());
    stop_watching();
    EXPECT_TRUE(quillora::testing::poll_until(
        10s, [this] { return m_manager.use_count() == 1 && m_clock->sleeper_count() == 0; }));
  }

  // Lets one heartbeat cycle run: waits for the sleeping heartbeat, moves the clock 15 s, and
  // waits until the cycle's `calls` requests were made and the task sleeps again or has ended
  // (`continues`).
  void heartbeat(std::size_t calls, bool continues) {
    ASSERT_TRUE(heartbeat_sleeping());
    const std::size_t before = m_api->calls().size();
    m_clock->advance(k_heartbeat_interval);
    ASSERT_TRUE(eventually([&] { return m_api->calls().size() >= before + calls; }));
    if (continues) {
      ASSERT_TRUE(heartbeat_sleeping());
    } else {
      // The cycle holds the manager until it has taken the answer in: only then has it ended.
      ASSERT_TRUE(
          eventually([&] { return m_manager.use_count() == 1 && m_clock->sleeper_count() == 0; }));
    }
  }

  // A prepared lease (its snapshots taken).
  void prepared() {
    ASSERT_TRUE(run(m_manager->prepare()));
    (void)take_snapshots(2);
  }
  // An active lease with its heartbeat sleeping (its snapshots and calls taken).
  void active() {
    prepared();
    ASSERT_TRUE(run(m_manager->activate()));
    (void)take_snapshots(2);
    ASSERT_TRUE(heartbeat_sleeping());
    m_api->clear_calls();
  }

  std::shared_ptr<scripted_usage_api> m_api;
};

}  // namespace quillora::usage::testing_support
