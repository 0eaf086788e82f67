#pragma once

// The usage manager on a pool of four threads, as the program runs it, over the scripted usage
// API and a scripted device sign-in, with the manual clock driving the heartbeat. The snapshots
// it publishes are collected by a subscriber task. Every token and proof here holds the marker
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

class UsageManagerFixture : public ::testing::Test {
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
    {
      std::lock_guard lock(m_snapshots_mutex);
      m_snapshots.clear();
    }
    auto rx = m_manager->subscribe();
    m_collector = runtime::spawn(m_pool.executor(), collect(std::move(rx)));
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
    m_collector.abort();
    run(wait_for_collector());
    EXPECT_TRUE(quillora::testing::poll_until(
        10s, [this] { return m_manager.use_count() == 1 && m_clock->sleeper_count() == 0; }));
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 10s);
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }

  static bool eventually(const std::function<bool()>& done) {
    return quillora::testing::poll_until(10s, done, 1ms);
  }

  // The snapshots published since the last `take_snapshots`, once `count` have arrived (or after
  // the bound, whatever came).
  std::vector<UsageSnapshot> take_snapshots(std::size_t count) {
    (void)eventually([&] {
      std::lock_guard lock(m_snapshots_mutex);
      return m_snapshots.size() >= count;
    });
    // Anything beyond the count that is already on its way shows too.
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(m_snapshots_mutex);
    return std::exchange(m_snapshots, {});
  }

  // True once the heartbeat sleeps, due 15 s from now.
  bool heartbeat_sleeping() {
    return eventually([&] {
      return m_clock->sleeper_count() == 1 &&
             m_clock->next_deadline() == m_clock->steady_now() + k_heartbeat_interval;
    });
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
      ASSERT_TRUE(eventually([&] { return m_clock->sleeper_count() == 0; }));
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

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<quillora::testing::fake_device_session> m_device =
      std::make_shared<quillora::testing::fake_device_session>();
  std::shared_ptr<scripted_usage_api> m_api;
  std::shared_ptr<UsageManager> m_manager;

 private:
  boost::asio::awaitable<void> collect(runtime::broadcast<UsageSnapshot>::receiver rx) {
    for (;;) {
      auto next = co_await rx.recv();
      if (!next)
        co_return;
      std::lock_guard lock(m_snapshots_mutex);
      m_snapshots.push_back(std::move(*next));
    }
  }

  boost::asio::awaitable<void> wait_for_collector() { (void)co_await m_collector.join(); }

  std::mutex m_snapshots_mutex;
  std::vector<UsageSnapshot> m_snapshots;  // guarded by m_snapshots_mutex
  runtime::join_handle<void> m_collector;
};

}  // namespace quillora::usage::testing_support
