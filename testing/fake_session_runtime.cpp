/*
 * Plays back the session hooks from answers a test sets beforehand. Every hook goes through
 * enter(), which logs the call, waits in pass_gate() while the operation is held, then throws,
 * fails or succeeds as scripted. Hooks that return a value read it only after that. One mutex
 * guards the scripts and logs and is released before each co_await, so the test can still script
 * or release an operation while a hook is suspended.
 */
#include "testing/fake_session_runtime.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/system/system_error.hpp>

namespace quillora::session::testing_support {

// A later failure for the same `op` replaces the earlier one and stays in force for every further
// call.
void fake_session_runtime::fail(runtime_op op, error::AppError error) {
  std::lock_guard lock(m_mutex);
  m_failures.insert_or_assign(op, std::move(error));
}

void fake_session_runtime::throw_from(runtime_op op) {
  std::lock_guard lock(m_mutex);
  m_throwing.insert(op);
}

void fake_session_runtime::set_stt_failure(std::optional<error::AppError> failure) {
  std::lock_guard lock(m_mutex);
  m_stt_failure = std::move(failure);
}

void fake_session_runtime::set_stt_ready(std::vector<stt::SttConnectionState> answers) {
  std::lock_guard lock(m_mutex);
  m_ready_answers = std::move(answers);
  // The count restarts with the new list, so the next stt_ready call gets its first answer.
  m_ready_calls = 0;
}

void fake_session_runtime::set_inputs(std::vector<audio::InputKind> inputs) {
  std::lock_guard lock(m_mutex);
  m_inputs = std::move(inputs);
}

void fake_session_runtime::hold(runtime_op op) {
  std::lock_guard lock(m_mutex);
  m_held.insert(op);
}

void fake_session_runtime::release(runtime_op op) {
  {
    std::lock_guard lock(m_mutex);
    m_held.erase(op);
  }
  // Woken only after the erase: pass_gate checks m_held again on waking and would go back to
  // waiting if it still found `op` there.
  m_released.notify_waiters();
}

void fake_session_runtime::release_all() {
  {
    std::lock_guard lock(m_mutex);
    m_held.clear();
  }
  m_released.notify_waiters();
}

std::vector<std::string> fake_session_runtime::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

bool fake_session_runtime::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_logged.wait_for(lock, limit, [&] { return m_calls.size() >= count; });
}

std::size_t fake_session_runtime::abandoned() const {
  std::lock_guard lock(m_mutex);
  return m_abandoned;
}

std::vector<stt::SessionSettings> fake_session_runtime::connect_settings() const {
  std::lock_guard lock(m_mutex);
  return m_connect_settings;
}

boost::asio::awaitable<void> fake_session_runtime::pass_gate(runtime_op op) {
  for (;;) {
    // Registered before m_held is read, so that a release between the check and the wait is not
    // missed. The loop is needed because one notification serves the waiters of all operations:
    // releasing stop_stt also wakes a held stop_capture, which must wait again.
    auto registration = m_released.register_wait();
    {
      std::lock_guard lock(m_mutex);
      if (!m_held.contains(op))
        co_return;
    }
    try {
      co_await registration.wait();
    } catch (const boost::system::system_error&) {
      // The cancelled wait is counted, then rethrown so that the caller's task still ends by the
      // exception.
      std::lock_guard lock(m_mutex);
      ++m_abandoned;
      throw;
    }
  }
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::enter(runtime_op op,
                                                                     std::string entry) {
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(entry));
  }
  // Logged and announced before the gate, so wait_for_calls can see a held call while it is still
  // waiting.
  m_logged.notify_all();
  co_await pass_gate(op);
  std::lock_guard lock(m_mutex);
  // Read after the gate, so a script changed during the hold counts. A throw wins over a failure
  // set for the same operation.
  if (m_throwing.contains(op))
    throw std::runtime_error(std::string(k_thrown_text));
  if (auto failure = m_failures.find(op); failure != m_failures.end())
    co_return failure->second;
  co_return app_result<void>{};
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::require_device_auth() {
  return enter(runtime_op::require_device_auth, "require_device_auth");
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::set_tts_enabled(bool enabled) {
  return enter(runtime_op::set_tts_enabled,
               enabled ? "set_tts_enabled(true)" : "set_tts_enabled(false)");
}

void fake_session_runtime::set_lease_version(std::uint64_t version) {
  std::lock_guard lock(m_mutex);
  m_lease_version = version;
}

boost::asio::awaitable<app_result<std::uint64_t>> fake_session_runtime::prepare_usage() {
  auto entered = enter(runtime_op::prepare_usage, "prepare_usage");
  auto done = co_await std::move(entered);
  if (!done)
    co_return done.error();
  std::lock_guard lock(m_mutex);
  // The version is the one set when the gate opens, not when the call began.
  co_return m_lease_version;
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::activate_usage() {
  return enter(runtime_op::activate_usage, "activate_usage");
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::stop_usage() {
  return enter(runtime_op::stop_usage, "stop_usage");
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::connect_stt(
    stt::SessionSettings settings) {
  {
    std::lock_guard lock(m_mutex);
    // Stored as soon as the hook is called, whereas "connect_stt" is logged once the returned
    // awaitable runs.
    m_connect_settings.push_back(std::move(settings));
  }
  return enter(runtime_op::connect_stt, "connect_stt");
}

boost::asio::awaitable<stt::SttConnectionState> fake_session_runtime::stt_ready() {
  // The result is dropped because this hook returns a state, not an error; a scripted throw still
  // passes through.
  auto entered = enter(runtime_op::stt_ready, "stt_ready");
  (void)co_await std::move(entered);
  std::lock_guard lock(m_mutex);
  const std::size_t call = m_ready_calls++;
  if (m_ready_answers.empty())
    co_return stt::SttConnectionState::connected;
  // Clamped to the last answer: with two answers, calls 0, 1, 2 and 3 read indices 0, 1, 1 and 1.
  co_return m_ready_answers[std::min(call, m_ready_answers.size() - 1)];
}

boost::asio::awaitable<std::optional<error::AppError>> fake_session_runtime::stt_failure() {
  auto entered = enter(runtime_op::stt_failure, "stt_failure");
  (void)co_await std::move(entered);
  std::lock_guard lock(m_mutex);
  co_return m_stt_failure;
}

boost::asio::awaitable<app_result<std::vector<audio::InputKind>>>
fake_session_runtime::start_capture() {
  auto entered = enter(runtime_op::start_capture, "start_capture");
  auto done = co_await std::move(entered);
  // A scripted failure returns here, before the inputs are read.
  if (!done)
    co_return done.error();
  std::lock_guard lock(m_mutex);
  co_return m_inputs;
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::stop_capture() {
  return enter(runtime_op::stop_capture, "stop_capture");
}

boost::asio::awaitable<app_result<void>> fake_session_runtime::stop_stt() {
  return enter(runtime_op::stop_stt, "stop_stt");
}

}  // namespace quillora::session::testing_support
