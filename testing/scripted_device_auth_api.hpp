#pragma once

// A DeviceAuthApi whose answers the test scripts per request, in order, each taking a time on the
// manual clock (so that a test can act while a request is in flight), and which records every
// call with what it was given. Thread-safe: the test scripts and reads while the manager's tasks
// call it on the pool. An unscripted call answers "unscripted_request", which no case expects.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "backend/device_auth/device_auth_api.hpp"
#include "backend/runtime/clock.hpp"

namespace quillora::device_auth::manager_testing {

enum class api_call {
  create_challenge,
  challenge_status,
  cancel_challenge,
  exchange,
  refresh,
  logout
};

// What one call was given. Secrets are kept as secret_string, so a failing check never prints
// them.
struct recorded_call {
  api_call op;
  std::string id;                     // challenge id, or the refresh grant's device id
  credentials::secret_string secret;  // poll secret, exchange token, refresh credential, bearer
  std::string idempotency_key;
};

template <class T>
struct scripted {
  // NOLINTNEXTLINE(google-explicit-constructor): scripts read as `{answer, delay}`.
  scripted(boost::system::result<T, EdgeError> answer,
           std::chrono::milliseconds wait = std::chrono::milliseconds(0),
           std::function<void()> call_hook = {})
      : outcome(std::move(answer)), delay(wait), on_call(std::move(call_hook)) {}

  boost::system::result<T, EdgeError> outcome;
  // The answer comes this long after the call, on the manual clock.
  std::chrono::milliseconds delay;
  // Runs on the calling task when the call arrives, before the delay.
  std::function<void()> on_call;
};

// Each call builds its record as a named local before the co_await: GCC mis-destroys a braced
// temporary passed into an awaited coroutine.
class scripted_api final : public DeviceAuthApi {
 public:
  explicit scripted_api(runtime::clock& clock) : m_clock(clock) {}

  void script_create(scripted<CreateResponse> s) { push(m_create, std::move(s)); }
  void script_status(scripted<StatusResponse> s) { push(m_status, std::move(s)); }
  void script_cancel(scripted<boost::json::value> s) { push(m_cancel, std::move(s)); }
  void script_exchange(scripted<TokenResponse> s) { push(m_exchange, std::move(s)); }
  void script_refresh(scripted<TokenResponse> s) { push(m_refresh, std::move(s)); }
  void script_logout(scripted<boost::json::value> s) { push(m_logout, std::move(s)); }

  [[nodiscard]] std::vector<recorded_call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  [[nodiscard]] std::size_t count(api_call op) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& c : m_calls) {
      n += c.op == op ? 1 : 0;
    }
    return n;
  }

  boost::asio::awaitable<boost::system::result<CreateResponse, EdgeError>> create_challenge(
      const std::string& installation_id, const std::string&, const std::string&,
      const std::optional<std::string>&) override {
    recorded_call call{api_call::create_challenge, installation_id, {}, {}};
    co_return co_await answer(m_create, std::move(call));
  }
  boost::asio::awaitable<boost::system::result<StatusResponse, EdgeError>> challenge_status(
      const std::string& challenge_id, const credentials::secret_string& poll_secret) override {
    recorded_call call{api_call::challenge_status, challenge_id, poll_secret, {}};
    co_return co_await answer(m_status, std::move(call));
  }
  boost::asio::awaitable<boost::system::result<boost::json::value, EdgeError>> cancel_challenge(
      const std::string& challenge_id, const credentials::secret_string& poll_secret,
      const std::string& key) override {
    recorded_call call{api_call::cancel_challenge, challenge_id, poll_secret, key};
    co_return co_await answer(m_cancel, std::move(call));
  }
  boost::asio::awaitable<boost::system::result<TokenResponse, EdgeError>> exchange(
      const std::string& challenge_id, const credentials::secret_string& exchange_token,
      const std::string& key) override {
    recorded_call call{api_call::exchange, challenge_id, exchange_token, key};
    co_return co_await answer(m_exchange, std::move(call));
  }
  boost::asio::awaitable<boost::system::result<TokenResponse, EdgeError>> refresh(
      const refresh_grant& grant, const std::string& key) override {
    recorded_call call{api_call::refresh, grant.device_id, grant.refresh_credential, key};
    co_return co_await answer(m_refresh, std::move(call));
  }
  boost::asio::awaitable<boost::system::result<boost::json::value, EdgeError>> logout(
      const credentials::secret_string& access_token, const std::string& key) override {
    recorded_call call{api_call::logout, {}, access_token, key};
    co_return co_await answer(m_logout, std::move(call));
  }

 private:
  template <class T>
  void push(std::deque<scripted<T>>& queue, scripted<T> s) {
    std::lock_guard lock(m_mutex);
    queue.push_back(std::move(s));
  }

  template <class T>
  boost::asio::awaitable<boost::system::result<T, EdgeError>> answer(std::deque<scripted<T>>& queue,
                                                                     recorded_call call) {
    std::optional<scripted<T>> next;
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(std::move(call));
      if (!queue.empty()) {
        next.emplace(std::move(queue.front()));
        queue.pop_front();
      }
    }
    if (!next) {
      co_return EdgeError::create("unscripted_request", "The test scripted no answer");
    }
    if (next->on_call) {
      next->on_call();
    }
    if (next->delay.count() > 0) {
      co_await m_clock.sleep_for(next->delay);
    }
    co_return std::move(next->outcome);
  }

  runtime::clock& m_clock;
  mutable std::mutex m_mutex;
  std::vector<recorded_call> m_calls;                 // guarded by m_mutex
  std::deque<scripted<CreateResponse>> m_create;      // guarded by m_mutex
  std::deque<scripted<StatusResponse>> m_status;      // guarded by m_mutex
  std::deque<scripted<boost::json::value>> m_cancel;  // guarded by m_mutex
  std::deque<scripted<TokenResponse>> m_exchange;     // guarded by m_mutex
  std::deque<scripted<TokenResponse>> m_refresh;      // guarded by m_mutex
  std::deque<scripted<boost::json::value>> m_logout;  // guarded by m_mutex
};

}  // namespace quillora::device_auth::manager_testing
