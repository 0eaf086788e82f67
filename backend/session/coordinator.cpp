#include "backend/session/coordinator.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "backend/error/diagnostic_log.hpp"
#include "backend/error/redaction.hpp"
#include "backend/session/session_errors.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::session {

namespace asio = boost::asio;

namespace {

// Cancellation is not a step's failure: the task that was aborted ends with it.
bool is_cancellation(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A step that threw: its text goes to the diagnostic log only, redacted (it could hold a key or
// a token); the caller gets the fixed error.
error::AppError step_threw(std::string_view step, const std::exception_ptr& thrown) {
  std::string what = "no description";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {}
  error::write_program_log("session", "a session step threw (" + std::string(step) + "): " + what);
  return session_step_failed_error();
}

// Awaits one step; an exception from it (other than cancellation) becomes "session_step_failed".
asio::awaitable<app_result<void>> settled(std::string_view step,
                                          asio::awaitable<app_result<void>> operation) {
  std::exception_ptr thrown;
  try {
    app_result<void> result = co_await std::move(operation);
    co_return result;
  } catch (...) {
    thrown = std::current_exception();
  }
  if (is_cancellation(thrown))
    std::rethrow_exception(thrown);
  co_return step_threw(step, thrown);
}

}  // namespace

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

std::optional<std::uint64_t> SessionCoordinator::lease_version() const {
  std::lock_guard lock(m_state_mutex);
  return m_lease_version;
}

void SessionCoordinator::reset() {
  SessionSnapshot idle;
  std::lock_guard lock(m_state_mutex);
  std::swap(m_state, idle);
  m_lease_version.reset();
}

SessionSnapshot SessionCoordinator::mark_failed() {
  std::lock_guard lock(m_state_mutex);
  m_state.phase = SessionPhase::error;
  m_state.stt_connection = stt::SttConnectionState::failed;
  return m_state;
}

std::optional<SessionSnapshot> SessionCoordinator::mark_failed_in(
    std::initializer_list<SessionPhase> phases) {
  std::lock_guard lock(m_state_mutex);
  if (std::find(phases.begin(), phases.end(), m_state.phase) == phases.end())
    return std::nullopt;
  m_state.phase = SessionPhase::error;
  m_state.stt_connection = stt::SttConnectionState::failed;
  return m_state;
}

void SessionCoordinator::invalidate_start() {
  m_start_generation.fetch_add(1);
}

// --- start ---------------------------------------------------------------------------------------

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::start(
    stt::SessionSettings settings, entitlement::EntitlementSource source) {
  auto body = run_start(shared_from_this(), std::move(settings), std::move(source));
  auto task = runtime::spawn(m_executor, std::move(body));
  auto outcome = co_await task.join();
  co_return std::move(outcome).get();
}

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::run_start(
    std::shared_ptr<SessionCoordinator> self, stt::SessionSettings settings,
    entitlement::EntitlementSource source) {
  auto operation = co_await self->m_operation.lock();
  rollback_plan plan;
  plan.tts = settings.tts_enabled;
  std::optional<start_end> ended;
  std::exception_ptr thrown;
  try {
    auto sequence = self->start_sequence(settings, source, plan);
    ended.emplace(co_await std::move(sequence));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    if (is_cancellation(thrown))
      std::rethrow_exception(thrown);
    // A step broke its contract; the session must not stay half started behind it. A
    // start_capture that threw may have left capture running.
    plan.capture = plan.capture || plan.capture_called;
    const error::AppError failure = step_threw("start", thrown);
    co_await self->rollback_start(plan);
    self->reset();
    co_return failure;
  }
  if (ended->stop) {
    // The session came up but its connection has failed: it ends as a failure while running
    // does, and the start reports that failure instead of the session.
    (void)self->mark_failed();
    auto stopping = stop_holding(self, std::move(operation));
    (void)co_await std::move(stopping);
  }
  co_return std::move(ended->reply);
}

asio::awaitable<SessionCoordinator::start_end> SessionCoordinator::start_sequence(
    const stt::SessionSettings& settings, const entitlement::EntitlementSource& source,
    rollback_plan& plan) {
  const std::uint64_t generation = m_start_generation.load();
  const auto invalidated = [this, generation] {
    return m_start_generation.load() != generation;
  };

  // A session that is marked failed or being stopped is about to be torn down: starting anew
  // now would only have the pending stop tear the new session down. Such a phase counts as
  // active, like starting and running.
  if (auto current = snapshot(); current.phase != SessionPhase::idle) {
    if (current.source == source)
      co_return start_end{current};
    co_return start_end{session_source_already_active_error()};
  }

  if (auto auth = co_await m_runtime->require_device_auth(); !auth) {
    reset();
    co_return start_end{auth.error()};
  }

  {
    SessionSnapshot starting{
        source, settings, {}, SessionPhase::starting, stt::SttConnectionState::connecting};
    std::lock_guard lock(m_state_mutex);
    std::swap(m_state, starting);
  }

  if (auto prepared = co_await m_runtime->prepare_usage(); !prepared) {
    reset();
    co_return start_end{prepared.error()};
  } else {
    std::lock_guard lock(m_state_mutex);
    m_lease_version = *prepared;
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
    auto failed = co_await std::move(failing);
    co_return start_end{std::move(failed)};
  }

  plan.capture_called = true;
  auto inputs = co_await m_runtime->start_capture();
  if (!inputs) {
    auto failing = fail_start(plan, inputs.error());
    auto failed = co_await std::move(failing);
    co_return start_end{std::move(failed)};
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
    auto failed = co_await std::move(failing);
    co_return start_end{std::move(failed)};
  }

  // The record says running before the connection is looked at again: a connection that fails
  // after this look finds a running session, which the speech-to-text bridge ends; one that
  // failed before it is found here.
  bool running = false;
  if (!invalidated()) {
    SessionSnapshot next{source, settings, std::move(*inputs), SessionPhase::running,
                         stt::SttConnectionState::connected};
    std::lock_guard lock(m_state_mutex);
    // Checked again under the record's lock, so that an invalidation that comes before this
    // point never sees a running session.
    if (!invalidated()) {
      std::swap(m_state, next);
      running = true;
    }
  }
  stt::SttConnectionState connection = stt::SttConnectionState::connected;
  if (running)
    connection = co_await m_runtime->stt_ready();
  if (!running || invalidated()) {
    auto failing = fail_start(plan, lease_terminal_during_start_error());
    auto failed = co_await std::move(failing);
    co_return start_end{std::move(failed)};
  }
  if (connection == stt::SttConnectionState::failed) {
    auto asking = m_runtime->stt_failure();
    std::optional<error::AppError> why = co_await std::move(asking);
    error::AppError failure_error = why ? std::move(*why) : stt::stt_not_ready();
    co_return start_end{std::move(failure_error), true};
  }
  std::lock_guard lock(m_state_mutex);
  // A failure bridge may have marked the session meanwhile; its mark stays.
  if (m_state.phase == SessionPhase::running)
    m_state.stt_connection = connection;
  co_return start_end{m_state};
}

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::fail_start(rollback_plan plan,
                                                                            error::AppError error) {
  co_await rollback_start(plan);
  reset();
  co_return error;
}

asio::awaitable<void> SessionCoordinator::rollback_start(rollback_plan plan) {
  // Each undo runs whatever the one before it returned, or threw; the reply carries the failing
  // step's error, not theirs.
  if (plan.capture) {
    auto step = settled("stop_capture", m_runtime->stop_capture());
    (void)co_await std::move(step);
  }
  if (plan.stt) {
    auto step = settled("stop_stt", m_runtime->stop_stt());
    (void)co_await std::move(step);
  }
  if (plan.tts) {
    auto step = settled("set_tts_enabled", m_runtime->set_tts_enabled(false));
    (void)co_await std::move(step);
  }
  if (plan.usage) {
    auto step = settled("stop_usage", m_runtime->stop_usage());
    (void)co_await std::move(step);
  }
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
  auto stopping = stop_holding(self, std::move(operation));
  co_return co_await std::move(stopping);
}

asio::awaitable<app_result<SessionSnapshot>> SessionCoordinator::stop_holding(
    std::shared_ptr<SessionCoordinator> self, runtime::async_mutex::guard operation) {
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
  if (ended->exception) {
    if (is_cancellation(ended->exception))
      std::rethrow_exception(ended->exception);
    co_return step_threw("stop", ended->exception);
  }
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
  // A step that throws is a failing step: the ones after it still run.
  auto capture = settled("stop_capture", runtime->stop_capture());
  keep_first(co_await std::move(capture));
  auto stt = settled("stop_stt", runtime->stop_stt());
  keep_first(co_await std::move(stt));
  if (tts_was_enabled) {
    auto tts = settled("set_tts_enabled", runtime->set_tts_enabled(false));
    keep_first(co_await std::move(tts));
  }
  auto usage = settled("stop_usage", runtime->stop_usage());
  keep_first(co_await std::move(usage));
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
    error::write_program_log("session", "late session cleanup abandoned at its bound");
  } else if (ended->exception) {
    error::write_program_log("session", "late session cleanup failed: a hook threw");
  } else if (!ended->result) {
    error::write_program_log("session",
                             "late session cleanup failed: " + ended->result.error().code);
  }
  operation.unlock();
}

}  // namespace quillora::session
