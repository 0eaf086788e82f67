#pragma once

// What the usage manager's suites share: a pool of four threads, as the program runs it, the
// manual clock that drives the heartbeat, a signed-in device, the manager, and a subscriber task
// that collects the snapshots the manager publishes.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/usage/usage_manager.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::usage::testing_support {

template <class Base>
class UsageManagerBaseFixture : public Base {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op),
                                            std::chrono::seconds(20));
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }
  static bool eventually(const std::function<bool()>& done) {
    return quillora::testing::poll_until(std::chrono::seconds(10), done,
                                         std::chrono::milliseconds(1));
  }

  // Collects what `m_manager` publishes from now on; the snapshots collected before are dropped.
  void watch_manager() {
    {
      std::lock_guard lock(m_snapshots_mutex);
      m_snapshots.clear();
    }
    m_collector = runtime::spawn(m_pool.executor(), collect(m_manager->subscribe()));
  }
  // Ends the collecting task.
  void stop_watching() {
    m_collector.abort();
    run(wait_for_collector());
  }

  // The snapshots published since the last call, once `count` have come (or after the bound,
  // whatever came).
  std::vector<UsageSnapshot> take_snapshots(std::size_t count) {
    (void)eventually([&] {
      std::lock_guard lock(m_snapshots_mutex);
      return m_snapshots.size() >= count;
    });
    // Anything beyond the count that is already on its way shows too.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(m_snapshots_mutex);
    return std::exchange(m_snapshots, {});
  }

  // The heartbeat alone sleeps on the clock, due 15 s from now (no request is under way).
  bool heartbeat_sleeping() {
    return eventually([&] {
      return m_clock->sleeper_count() == 1 &&
             m_clock->next_deadline() == m_clock->steady_now() + k_heartbeat_interval;
    });
  }

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<quillora::testing::fake_device_session> m_device =
      std::make_shared<quillora::testing::fake_device_session>();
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
