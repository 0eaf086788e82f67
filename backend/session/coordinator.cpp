#include "backend/session/coordinator.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/error/diagnostic_log.hpp"
#include "backend/session/session_errors.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::session {

namespace asio = boost::asio;

std::shared_ptr<SessionCoordinator> SessionCoordinator::create(
    std::shared_ptr<SessionRuntime> runtime, runtime::clock& clock,
    asio::any_io_executor executor) {
  return std::shared_ptr<SessionCoordinator>(
      new SessionCoordinator(std::move(runtime), clock, std::move(executor)));
}

SessionCoordinator::SessionCoordinator(std::shared_ptr<SessionRuntime> runtime,
                                       runtime::clock& clock, asio::any_io_executor executor)
    : m_runtime(std::move(runtime)), m_clock(clock), m_executor(std::move(executor)) {}

SessionSnapshot SessionCoordinator::snapshot() const {
  std::lock_guard lock(m_state_mutex);
  return m_state;
}

void SessionCoordinator::reset() {
  SessionSnapshot idle;
  std::lock_guard lock(m_state_mutex);
  std::swap(m_state, idle);
}

SessionSnapshot SessionCoordinator::mark_failed() {
  std::lock_guard lock(m_state_mutex);
  m_state.phase = SessionPhase::error;
  m_state.stt_connection = stt::SttConnectionState::failed;
  return m_state;
}

void SessionCoordinator::invalidate_start() {
  m_start_generation.fetch_add(1);
}

// --- start ---------------------------------------------------------------------------------------

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::start(
    stt::SessionSettings settings, EntitlementSource source) {
  auto body = run_start(shared_from_this(), std::move(settings), std::move(source));
  auto task = runtime::spawn(m_executor, std::move(body));
  auto outcome = co_await task.join();
  co_return std::move(outcome).get();
}

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::run_start(
    std::shared_ptr<SessionCoordinator> self, stt::SessionSettings settings,
    EntitlementSource source) {
  auto operation = co_await self->m_operation.lock();
  rollback_plan plan;
  plan.tts = settings.tts_enabled;
  std::optional<app_result<SessionSnapshot>> result;
  std::exception_ptr broken;
  try {
    auto sequence = self->start_sequence(settings, source, plan);
    result.emplace(co_await std::move(sequence));
  } catch (...) {
    broken = std::current_exception();
  }
  if (broken) {
    // A hook broke its contract; the session must not stay half started behind it.
    co_await self->rollback_start(plan);
    self->reset();
    std::rethrow_exception(broken);
  }
  co_return std::move(*result);
}

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::start_sequence(
    const stt::SessionSettings& settings, const EntitlementSource& source, rollback_plan& plan) {
  const std::uint64_t generation = m_start_generation.load();
  const auto invalidated = [this, generation] {
    return m_start_generation.load() != generation;
  };

  // A session that is marked failed or being stopped is about to be torn down: starting anew
  // now would only have the pending stop tear the new session down. Such a phase counts as
  // active, like starting and running.
  if (auto current = snapshot(); current.phase != SessionPhase::idle) {
    if (current.source == source)
      co_return current;
    co_return session_source_already_active_error();
  }

  if (auto auth = co_await m_runtime->require_device_auth(); !auth) {
    reset();
    co_return auth.error();
  }

  {
    SessionSnapshot starting{
        source, settings, {}, SessionPhase::starting, stt::SttConnectionState::connecting};
    std::lock_guard lock(m_state_mutex);
    std::swap(m_state, starting);
  }

  if (auto prepared = co_await m_runtime->prepare_usage(); !prepared) {
    reset();
    co_return prepared.error();
  }
  plan.usage = true;

  std::optional<error::AppError> failure;
  if (invalidated()) {
    failure = lease_terminal_during_start_error();
  } else {
    plan.stt = true;
    auto connect = m_runtime->connect_stt(settings);
    auto connected = co_await std::move(connect);
    if (!connected)
      failure = connected.error();
    else if (invalidated())
      failure = lease_terminal_during_start_error();
  }
  if (failure) {
    auto failing = fail_start(plan, std::move(*failure));
    co_return co_await std::move(failing);
  }

  auto inputs = co_await m_runtime->start_capture();
  if (!inputs) {
    auto failing = fail_start(plan, inputs.error());
    co_return co_await std::move(failing);
  }
  plan.capture = true;

  if (co_await m_runtime->stt_ready() != stt::SttConnectionState::connected) {
    failure = stt::stt_not_ready();
  } else if (auto active = co_await m_runtime->activate_usage(); !active) {
    failure = active.error();
  } else if (auto tts = co_await m_runtime->set_tts_enabled(settings.tts_enabled); !tts) {
    failure = tts.error();
  }
  if (failure) {
    auto failing = fail_start(plan, std::move(*failure));
    co_return co_await std::move(failing);
  }

  const stt::SttConnectionState connection = co_await m_runtime->stt_ready();
  std::optional<SessionSnapshot> running;
  if (!invalidated()) {
    SessionSnapshot next{source, settings, std::move(*inputs), SessionPhase::running, connection};
    std::lock_guard lock(m_state_mutex);
    // Checked again under the record's lock, so that an invalidation that comes before this
    // point never sees a running session.
    if (!invalidated()) {
      std::swap(m_state, next);
      running = m_state;
    }
  }
  if (!running) {
    auto failing = fail_start(plan, lease_terminal_during_start_error());
    co_return co_await std::move(failing);
  }
  co_return std::move(*running);
}

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::fail_start(rollback_plan plan,
                                                                            error::AppError error) {
  co_await rollback_start(plan);
  reset();
  co_return error;
}

asio::awaitable<void> SessionCoordinator::rollback_start(rollback_plan plan) {
  // Each undo runs whatever the one before it returned; the reply carries the failing step's
  // error, not theirs.
  if (plan.capture)
    (void)co_await m_runtime->stop_capture();
  if (plan.stt)
    (void)co_await m_runtime->stop_stt();
  if (plan.tts)
    (void)co_await m_runtime->set_tts_enabled(false);
  if (plan.usage)
    (void)co_await m_runtime->stop_usage();
}

// --- stop ----------------------------------------------------------------------------------------

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::stop() {
  auto body = run_stop(shared_from_this());
  auto task = runtime::spawn(m_executor, std::move(body));
  auto outcome = co_await task.join();
  co_return std::move(outcome).get();
}

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::run_stop(
    std::shared_ptr<SessionCoordinator> self) {
  auto operation = co_await self->m_operation.lock();
  const SessionSnapshot current = self->snapshot();
  if (current.phase == SessionPhase::idle)
    co_return current;
  {
    std::lock_guard lock(self->m_state_mutex);
    self->m_state.phase = SessionPhase::stopping;
  }

  auto end = std::make_shared<cleanup_cell>();
  const auto started = self->m_clock.steady_now();
  auto cleanup_body = run_cleanup(self->m_runtime, current.settings.tts_enabled, end);
  auto cleanup_task = runtime::spawn(self->m_executor, std::move(cleanup_body));
  const cleanup_end* ended =
      co_await wait_for_cleanup(self->m_clock, *end, started + k_stop_deadline);
  self->reset();

  if (!ended) {
    // The reply cannot wait any longer, but capture may still run and the lease still bill: the
    // clean-up goes on, and the operation lock goes with it so that no start interleaves.
    auto completion = complete_cleanup(self, std::move(operation), std::move(cleanup_task), end,
                                       started + k_stop_deadline + k_stop_completion_bound);
    runtime::spawn(self->m_executor, std::move(completion));
    co_return session_stop_timeout_error();
  }
  if (ended->exception)
    std::rethrow_exception(ended->exception);
  if (!ended->result)
    co_return ended->result.error();
  co_return self->snapshot();
}

asio::awaitable<app_result<void>> SessionCoordinator::cleanup(
    std::shared_ptr<SessionRuntime> runtime, bool tts_was_enabled) {
  std::optional<error::AppError> first;
  const auto keep_first = [&first](const app_result<void>& step) {
    if (!step && !first)
      first = step.error();
  };
  keep_first(co_await runtime->stop_capture());
  keep_first(co_await runtime->stop_stt());
  if (tts_was_enabled)
    keep_first(co_await runtime->set_tts_enabled(false));
  keep_first(co_await runtime->stop_usage());
  if (first)
    co_return std::move(*first);
  co_return app_result<void>{};
}

asio::awaitable<void> SessionCoordinator::run_cleanup(std::shared_ptr<SessionRuntime> runtime,
                                                      bool tts_was_enabled,
                                                      std::shared_ptr<cleanup_cell> end) {
  cleanup_end outcome;
  try {
    outcome.result = co_await cleanup(std::move(runtime), tts_was_enabled);
  } catch (...) {
    outcome.exception = std::current_exception();
  }
  end->set(std::move(outcome));
}

asio::awaitable<const SessionCoordinator::cleanup_end*> SessionCoordinator::wait_for_cleanup(
    runtime::clock& clock, const cleanup_cell& end, runtime::clock::steady_time deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (const auto* ended = end.get())
    co_return ended;
  // The value stays in the cell whichever side wins, so nothing is lost when both finish at once.
  (void)co_await (end.wait() || clock.sleep_until(deadline));
  co_return end.get();
}

asio::awaitable<void> SessionCoordinator::complete_cleanup(std::shared_ptr<SessionCoordinator> self,
                                                           runtime::async_mutex::guard operation,
                                                           runtime::join_handle<void> cleanup_task,
                                                           std::shared_ptr<cleanup_cell> end,
                                                           runtime::clock::steady_time until) {
  const cleanup_end* ended = co_await wait_for_cleanup(self->m_clock, *end, until);
  if (!ended) {
    cleanup_task.abort();
    error::write_diagnostic_log("session", "late session cleanup abandoned at its bound");
  } else if (ended->exception) {
    error::write_diagnostic_log("session", "late session cleanup failed: a hook threw");
  } else if (!ended->result) {
    error::write_diagnostic_log("session",
                                "late session cleanup failed: " + ended->result.error().code);
  }
  operation.unlock();
}

}  // namespace quillora::session
