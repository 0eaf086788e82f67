#pragma once

// A scripted SessionRuntime for the coordinator's suites: it logs every call in order, answers
// each operation as the test set it, and can hold an operation until the test releases it.
// Thread-safe: the test thread scripts and reads while the coordinator's tasks call in.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/runtime/notify.hpp"
#include "backend/session/session_runtime.hpp"

namespace quillora::session::testing_support {

enum class runtime_op {
  require_device_auth,
  set_tts_enabled,
  prepare_usage,
  activate_usage,
  stop_usage,
  connect_stt,
  stt_ready,
  stt_failure,
  start_capture,
  stop_capture,
  stop_stt,
};

// The what() of a thrown hook: a text that carries secrets, which must reach neither a reply nor
// an event, and reach the diagnostic log only redacted.
inline constexpr std::string_view k_thrown_text =
    "hook broke: Authorization: Bearer secret-token api_key=secret-key temp:secret-temp";

class fake_session_runtime final : public SessionRuntime {
 public:
  // Every later call of `op` fails with `error`.
  void fail(runtime_op op, error::AppError error);
  // Every later call of `op` throws, with `k_thrown_text` as its what(): a hook that broke its
  // contract.
  void throw_from(runtime_op op);
  // What stt_failure reports. Default: nothing.
  void set_stt_failure(std::optional<error::AppError> failure);
  // Successive answers of stt_ready; the last one repeats. Default: connected.
  void set_stt_ready(std::vector<stt::SttConnectionState> answers);
  // What prepare_usage answers on success.
  void set_lease_version(std::uint64_t version);
  // What start_capture reports. Default: microphone.
  void set_inputs(std::vector<audio::InputKind> inputs);
  // Calls of `op` (logged at once) wait until `release(op)`; a cancelled wait is counted.
  void hold(runtime_op op);
  void release(runtime_op op);
  void release_all();

  // The calls so far, e.g. "stop_capture", "set_tts_enabled(false)", in call order.
  [[nodiscard]] std::vector<std::string> calls() const;
  // Waits (real time, a generous bound) until the log holds at least `count` calls.
  [[nodiscard]] bool wait_for_calls(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Held calls that ended because their task was cancelled.
  [[nodiscard]] std::size_t abandoned() const;
  [[nodiscard]] std::vector<stt::SessionSettings> connect_settings() const;

  boost::asio::awaitable<app_result<void>> require_device_auth() override;
  boost::asio::awaitable<app_result<void>> set_tts_enabled(bool enabled) override;
  // Answers `lease_version` (1 unless set).
  boost::asio::awaitable<app_result<std::uint64_t>> prepare_usage() override;
  boost::asio::awaitable<app_result<void>> activate_usage() override;
  boost::asio::awaitable<app_result<void>> stop_usage() override;
  boost::asio::awaitable<app_result<void>> connect_stt(stt::SessionSettings settings) override;
  boost::asio::awaitable<stt::SttConnectionState> stt_ready() override;
  boost::asio::awaitable<std::optional<error::AppError>> stt_failure() override;
  boost::asio::awaitable<app_result<std::vector<audio::InputKind>>> start_capture() override;
  boost::asio::awaitable<app_result<void>> stop_capture() override;
  boost::asio::awaitable<app_result<void>> stop_stt() override;

 private:
  // Logs the call, waits while `op` is held, then gives the scripted answer.
  boost::asio::awaitable<app_result<void>> enter(runtime_op op, std::string entry);
  boost::asio::awaitable<void> pass_gate(runtime_op op);

  mutable std::mutex m_mutex;
  std::condition_variable m_logged;
  std::vector<std::string> m_calls;                                      // guarded by m_mutex
  std::map<runtime_op, error::AppError> m_failures;                      // guarded by m_mutex
  std::set<runtime_op> m_throwing;                                       // guarded by m_mutex
  std::optional<error::AppError> m_stt_failure;                          // guarded by m_mutex
  std::vector<stt::SttConnectionState> m_ready_answers;                  // guarded by m_mutex
  std::size_t m_ready_calls = 0;                                         // guarded by m_mutex
  std::vector<audio::InputKind> m_inputs{audio::InputKind::microphone};  // guarded by m_mutex
  std::set<runtime_op> m_held;                                           // guarded by m_mutex
  std::size_t m_abandoned = 0;                                           // guarded by m_mutex
  std::vector<stt::SessionSettings> m_connect_settings;                  // guarded by m_mutex
  std::uint64_t m_lease_version = 1;                                     // guarded by m_mutex
  runtime::notify m_released;
};

}  // namespace quillora::session::testing_support
