#include "backend/app_shell/shell_runtime.hpp"

#include <array>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/runtime/blocking.hpp"
#include "backend/stt/audio_feed.hpp"
#include "backend/stt/session_hooks.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::app_shell {

namespace {

using boost::asio::awaitable;
using error::AppError;
using error::error_row;

constexpr error_row k_shell_auth_unavailable{"authentication_required", "auth",
                                             "Device authentication is unavailable", false, ""};
constexpr error_row k_shell_signed_out{"authentication_required", "auth",
                                       "Sign in before starting a session", false, ""};
constexpr std::array k_shell_rows{k_shell_auth_unavailable, k_shell_signed_out};

app_result<void> shell_from_outcome(stt::stt_outcome outcome) {
  if (!outcome) {
    return std::move(outcome).error();
  }
  return {};
}

}  // namespace

std::span<const error_row> shell_runtime_error_rows() noexcept {
  return k_shell_rows;
}

ShellRuntime::ShellRuntime(shell_runtime_parts parts) : m_parts(std::move(parts)) {
  if (!m_parts.audio || !m_parts.stt || !m_parts.feed_task) {
    throw std::invalid_argument(
        "ShellRuntime needs an audio controller, an STT manager and a slot");
  }
}

awaitable<app_result<void>> ShellRuntime::require_device_auth() {
  if (!m_parts.device_auth) {
    co_return error::make_error(k_shell_auth_unavailable);
  }
  auto token = co_await m_parts.device_auth->access_token();
  if (!token) {
    auto failure = std::move(token).error();
    co_return AppError::from_service(failure.code, "auth", std::move(failure.message), true);
  }
  if (!*token) {
    co_return error::make_error(k_shell_signed_out);
  }
  co_return app_result<void>{};
}

awaitable<app_result<void>> ShellRuntime::set_tts_enabled(bool enabled) {
  if (m_parts.tts)
    co_await m_parts.tts->set_enabled(enabled);
  co_return app_result<void>{};
}

awaitable<app_result<std::uint64_t>> ShellRuntime::prepare_usage() {
  if (!m_parts.usage) {
    co_return stt::edge_usage_unavailable();
  }
  auto prepared = co_await m_parts.usage->prepare();
  if (!prepared) {
    co_return usage::app_error_from_usage(std::move(prepared).error());
  }
  co_return *prepared;
}

awaitable<app_result<void>> ShellRuntime::activate_usage() {
  if (!m_parts.usage) {
    co_return stt::edge_usage_unavailable();
  }
  if (auto activated = co_await m_parts.usage->activate(); !activated) {
    co_return usage::app_error_from_usage(std::move(activated).error());
  }
  co_return app_result<void>{};
}

awaitable<app_result<void>> ShellRuntime::stop_usage() {
  if (!m_parts.usage) {
    co_return app_result<void>{};
  }
  if (auto stopped = co_await m_parts.usage->stop(); !stopped) {
    co_return usage::app_error_from_usage(std::move(stopped).error());
  }
  co_return app_result<void>{};
}

awaitable<app_result<void>> ShellRuntime::connect_stt(stt::SessionSettings settings) {
  co_return shell_from_outcome(co_await stt::connect_stt(m_parts.usage, m_parts.relay_url,
                                                         m_parts.stt, std::move(settings),
                                                         m_parts.temp_key_options));
}

awaitable<stt::SttConnectionState> ShellRuntime::stt_ready() {
  co_return co_await stt::stt_ready(m_parts.stt);
}

awaitable<std::optional<AppError>> ShellRuntime::stt_failure() {
  co_return co_await stt::stt_failure(m_parts.stt);
}

awaitable<app_result<void>> ShellRuntime::stop_stt() {
  co_return shell_from_outcome(co_await stt::stop_stt(m_parts.stt));
}

// The blocking calls capture the controller by plain pointer (this runtime holds it for the whole
// call): GCC 12 may destroy a closure passed as a temporary inside a co_await expression twice,
// which with a captured shared_ptr releases the controller one time too many.

awaitable<app_result<std::vector<audio::InputKind>>> ShellRuntime::start_capture() {
  m_parts.router.reset();
  auto feed =
      runtime::spawn(m_parts.stt->executor(), stt::audio_router_task(m_parts.router, m_parts.stt));
  {
    auto guard = co_await m_parts.feed_task->lock.lock();
    // A task left from a start that was never stopped would be a second consumer of the router,
    // splitting the new session's stream with it: it goes.
    if (m_parts.feed_task->task) {
      m_parts.feed_task->task->abort();
    }
    m_parts.feed_task->task = std::move(feed);
  }

  std::vector<audio::InputKind> inputs;
  inputs.reserve(2);
  auto microphone = co_await runtime::run_blocking(
      [audio = m_parts.audio.get()] { return audio->start_microphone(); });
  if (microphone) {
    auto connected = co_await m_parts.stt->ensure_connected(k_session_sample_rate);
    if (!connected) {
      // The stop's own failure would hide the error that matters: the provider refused.
      co_await runtime::run_blocking(
          [audio = m_parts.audio.get()] { (void)audio->stop_microphone(); });
      co_await close_audio_path();
      co_return std::move(connected).error();
    }
    inputs.push_back(audio::InputKind::microphone);
  } else if (m_parts.audio->system_audio_running()) {
    // The microphone's failure is not the session's: system audio carries it alone. The program
    // installs no output for warnings, so the capture error is dropped here.
    auto connected = co_await m_parts.stt->ensure_connected(k_session_sample_rate);
    if (!connected) {
      co_await close_audio_path();
      co_return std::move(connected).error();
    }
  } else {
    co_await close_audio_path();
    co_return audio::app_error_from_capture("microphone_start_failed",
                                            std::move(microphone).error());
  }
  if (m_parts.audio->system_audio_running()) {
    inputs.push_back(audio::InputKind::system);
  }
  co_return inputs;
}

awaitable<app_result<void>> ShellRuntime::stop_capture() {
  auto first_error =
      co_await runtime::run_blocking([audio = m_parts.audio.get()]() -> std::optional<AppError> {
        std::optional<AppError> first;
        if (audio->system_audio_active()) {
          if (auto stopped = audio->stop_system_audio(); !stopped) {
            first = std::move(stopped).error();
          }
        }
        if (audio->microphone_active()) {
          if (auto stopped = audio->stop_microphone(); !stopped && !first) {
            first =
                audio::app_error_from_capture("microphone_stop_failed", std::move(stopped).error());
          }
        }
        return first;
      });
  co_await close_audio_path();
  if (first_error) {
    co_return std::move(*first_error);
  }
  co_return app_result<void>{};
}

awaitable<void> ShellRuntime::close_audio_path() {
  using namespace boost::asio::experimental::awaitable_operators;
  // Closed first: the feed task then ends once it has handed on what is still queued.
  m_parts.router.close();
  auto guard = co_await m_parts.feed_task->lock.lock();
  auto feed = std::move(m_parts.feed_task->task);
  m_parts.feed_task->task.reset();
  if (!feed) {
    co_return;
  }
  // How the task ended (returned, threw or was aborted) changes nothing: it has ended.
  const auto& clock = m_parts.stt->clock();
  const auto deadline = clock->steady_now() + m_parts.feed_drain_limit;
  auto drained = co_await (feed->join() || clock->sleep_until(deadline));
  if (drained.index() == 1) {
    // Its waits end when aborted, so the second join is short.
    feed->abort();
    (void)co_await feed->join();
  }
}

}  // namespace quillora::app_shell
