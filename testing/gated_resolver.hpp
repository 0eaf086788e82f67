#pragma once

// Header-only, and free of the network layer's types: the step it makes converts to the
// client's resolve step (backend/net/resolver.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quillora::testing {

// A name lookup that the test answers by hand, for tests of what a client does while it waits
// for the resolver: `step()` goes where the client takes its resolve step; each lookup is
// recorded and waits until the test answers it, or for ever.
//
// Thread-safe. Destroy it before the io_context that the clients ran on: the held answers refer
// to their strands.
class gated_resolver {
 public:
  using results = boost::asio::ip::tcp::resolver::results_type;
  using completion = std::function<void(boost::system::error_code, results)>;

  // The step: records the host, and keeps the completion or, after `answer_at_once`, answers
  // inside the step.
  [[nodiscard]] auto step() const {
    return [state = m_state](const auto& /*strand*/, const auto& target, completion done) {
      std::unique_lock lock(state->mutex);
      const std::optional<std::uint16_t> port = state->instant_port;
      if (!port) {
        state->lookups.push_back({target.host, std::move(done)});
        state->changed.notify_all();
        return;
      }
      state->lookups.push_back({target.host, nullptr});
      state->changed.notify_all();
      lock.unlock();
      done({}, loopback(target.host, *port));
    };
  }

  // Every later lookup is answered with 127.0.0.1 and `port` before the step returns.
  void answer_at_once(std::uint16_t port) {
    std::lock_guard lock(m_state->mutex);
    m_state->instant_port = port;
  }

  [[nodiscard]] bool wait_for_lookups(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout,
                                     [&] { return m_state->lookups.size() >= count; });
  }

  [[nodiscard]] std::size_t lookup_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lookups.size();
  }

  // The host that lookup `index` was asked for.
  [[nodiscard]] std::string host(std::size_t index) const {
    std::lock_guard lock(m_state->mutex);
    return index < m_state->lookups.size() ? m_state->lookups[index].host : std::string();
  }

  // Answers lookup `index` with 127.0.0.1 and `port`, on the calling thread. A lookup is
  // answered once; later answers do nothing.
  void answer_loopback(std::size_t index, std::uint16_t port) {
    if (completion done = take(index)) {
      done({}, loopback(host(index), port));
    }
  }

  // Answers every lookup still waiting with 127.0.0.1 and `port`.
  void answer_all(std::uint16_t port) {
    for (std::size_t i = 0; i < lookup_count(); ++i) {
      answer_loopback(i, port);
    }
  }

 private:
  struct lookup {
    std::string host;
    completion done;
  };
  struct shared_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<lookup> lookups;                // guarded by mutex
    std::optional<std::uint16_t> instant_port;  // guarded by mutex
  };

  static results loopback(const std::string& host, std::uint16_t port) {
    const boost::asio::ip::tcp::endpoint address(boost::asio::ip::address_v4::loopback(), port);
    return results::create(address, host, std::to_string(port));
  }

  completion take(std::size_t index) {
    std::lock_guard lock(m_state->mutex);
    if (index >= m_state->lookups.size()) {
      return {};
    }
    return std::exchange(m_state->lookups[index].done, nullptr);
  }

  std::shared_ptr<shared_state> m_state = std::make_shared<shared_state>();
};

}  // namespace quillora::testing
