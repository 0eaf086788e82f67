#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/entitlement/entitlement_source.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/once_cell.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/session/session_runtime.hpp"
#include "backend/session/session_snapshot.hpp"

// The owner of the one live session: its phase, time source, settings, inputs and the
// speech-to-text connection as the session saw it. It starts a session in a fixed order of
// `SessionRuntime` operations, undoing what ran when a step fails, and stops it within a deadline.
//
// Executor: `start` and `stop` each run as a task of their own on the executor given at
// creation (an io_context's, as `runtime::spawn` requires), and every `SessionRuntime` operation
// is awaited there, one at a time. `snapshot`, `reset`, `mark_failed`, `mark_failed_in` and
// `invalidate_start` are plain calls, safe from any thread.
//
// Locks: the operation lock (FIFO, asynchronous) is held by a start or a stop for its whole run,
// so starts and stops never overlap and run in the order they were asked for. The record sits
// behind a short blocking lock that is held only to copy or assign it, never across an await.
// Order: operation lock, then record lock.
//
// Lifetime: shared; a start or stop whose caller stopped waiting runs on to its end, and the
// background completion of a late stop keeps the coordinator alive until it ends (at most
// `k_stop_completion_bound` after the deadline). The runtime and the clock must outlive it.
//
// Cancellation: cancelling a caller of `start` or `stop` ends only its wait; the operation goes
// on, so a session is never left half started or half stopped by an impatient caller.
namespace quillora::session {

class SessionCoordinator : public std::enable_shared_from_this<SessionCoordinator> {
 public:
  // How long the stop's reply waits for the clean-up, measured from the clean-up's own start.
  static constexpr std::chrono::seconds k_stop_deadline{3};
  // How much longer a clean-up that missed the deadline may run in the background, still holding
  // the operation lock, before what is left of it is abandoned.
  static constexpr std::chrono::seconds k_stop_completion_bound{5};

  // The coordinator with the idle record and both locks free. `clock` measures the stop's
  // deadlines.
  [[nodiscard]] static std::shared_ptr<SessionCoordinator> create(
      std::shared_ptr<SessionRuntime> runtime, runtime::clock& clock,
      boost::asio::any_io_executor executor);

  SessionCoordinator(const SessionCoordinator&) = delete;
  SessionCoordinator& operator=(const SessionCoordinator&) = delete;

  // A copy of the record. Never waits for a start or stop, so it shows "starting" or "stopping"
  // while one runs.
  [[nodiscard]] SessionSnapshot snapshot() const;

  // The version of the usage lease the session runs under, as prepare_usage answered it; none
  // while no start has prepared one (the idle record has none).
  [[nodiscard]] std::optional<std::uint64_t> lease_version() const;

  // Replaces the record by the idle record. Callers other than the start and stop should hold
  // no expectation about a start or stop in progress, which may overwrite it.
  void reset();

  // Sets phase error and connection failed, keeps every other field, returns the result. The
  // stop that the caller runs next brings the session back to idle.
  SessionSnapshot mark_failed();

  // `mark_failed` when the phase is one of `phases`, in one step under the record's lock, so that
  // a stop completing meanwhile is never followed by an error mark on its idle record. Nothing
  // changes, and nothing is returned, in any other phase.
  std::optional<SessionSnapshot> mark_failed_in(std::initializer_list<SessionPhase> phases);

  // Makes a start that is under way fail at its next check ("lease_terminal_during_start") and
  // undo what it set up; for a time source that became unusable while the session was starting.
  // A start that begins afterwards is not affected.
  void invalidate_start();

  // Starts a session with validated settings, billed to `source`. A session that is starting,
  // running, being stopped or marked failed is answered with its record when the source is the
  // same and refused with "session_source_already_active" otherwise; nothing runs then. On any
  // failure of a step the steps that ran are undone, the record is idle and the step's error is
  // returned. A session that came up is looked at once more, after its record says running: when
  // its connection has failed by then, it is marked failed and stopped as a failure while running
  // is, and the reply is the connection's error (stt_not_ready when it carried none); a failure
  // after that look finds the session running, for the speech-to-text bridge to end.
  //
  // A step that throws instead of returning is a failure like any other: its exception goes to
  // the diagnostic log (redacted) and the step's error is "session_step_failed".
  [[nodiscard]] boost::asio::awaitable<app_result<SessionSnapshot>> start(
      stt::SessionSettings settings, entitlement::EntitlementSource source);

  // Stops the session. Idle: the record as it is, nothing runs. Otherwise the clean-up
  // (stop_capture, stop_stt, set_tts_enabled(false) when the session spoke, stop_usage, each
  // awaited, a failure not ending the sequence, a step that throws failing with
  // "session_step_failed") gets `k_stop_deadline`; the record is idle afterwards in every case.
  // Reply: the idle record, or the clean-up's first error, or "session_stop_timeout". A clean-up
  // that missed the deadline is not dropped: it runs on in the background, holding the operation
  // lock (so a new start waits for it), for at most `k_stop_completion_bound` more.
  [[nodiscard]] boost::asio::awaitable<app_result<SessionSnapshot>> stop();

 private:
  // What a failed start has to undo.
  struct rollback_plan {
    bool capture = false;
    bool stt = false;
    bool tts = false;
    bool usage = false;
    // start_capture was called: when it threw, its own clean-up cannot be relied on.
    bool capture_called = false;
  };

  // How the start sequence ended: its reply, and whether the session came up with a failed
  // connection and must now be stopped (the reply then holds the connection's error).
  struct start_end {
    app_result<SessionSnapshot> reply;
    bool stop = false;
  };

  SessionCoordinator(std::shared_ptr<SessionRuntime> runtime, runtime::clock& clock,
                     boost::asio::any_io_executor executor);

  static boost::asio::awaitable<app_result<SessionSnapshot>> run_start(
      std::shared_ptr<SessionCoordinator> self, stt::SessionSettings settings,
      entitlement::EntitlementSource source);
  boost::asio::awaitable<start_end> start_sequence(const stt::SessionSettings& settings,
                                                   const entitlement::EntitlementSource& source,
                                                   rollback_plan& plan);
  // Runs the undo operations of `plan` in start order, each awaited; their results are dropped.
  boost::asio::awaitable<void> rollback_start(rollback_plan plan);
  boost::asio::awaitable<app_result<SessionSnapshot>> fail_start(rollback_plan plan,
                                                                 error::AppError error);

  // How a clean-up ended: its result, or the exception that escaped it.
  struct cleanup_end {
    app_result<void> result;
    std::exception_ptr exception;
  };
  using cleanup_cell = runtime::once_cell<cleanup_end>;

  static boost::asio::awaitable<app_result<SessionSnapshot>> run_stop(
      std::shared_ptr<SessionCoordinator> self);
  // The stop once the operation lock is held (by a stop, or by a start that ends its own
  // session); the lock goes with a clean-up that outlives the deadline.
  static boost::asio::awaitable<app_result<SessionSnapshot>> stop_holding(
      std::shared_ptr<SessionCoordinator> self, runtime::async_mutex::guard operation);
  // The clean-up hooks in order; the first error, or success.
  static boost::asio::awaitable<app_result<void>> cleanup(std::shared_ptr<SessionRuntime> runtime,
                                                          bool tts_was_enabled);
  // The clean-up as a task of its own, so that the stop can stop waiting for it without dropping
  // it; its end goes into `end`.
  static boost::asio::awaitable<void> run_cleanup(std::shared_ptr<SessionRuntime> runtime,
                                                  bool tts_was_enabled,
                                                  std::shared_ptr<cleanup_cell> end);
  // The clean-up's end, or null when `deadline` passed first. A clean-up that ended by the time
  // the deadline is noticed counts as ended.
  static boost::asio::awaitable<const cleanup_end*> wait_for_cleanup(
      runtime::clock& clock, const cleanup_cell& end, runtime::clock::steady_time deadline);
  // Lets a late clean-up finish or reach `until` (then it is aborted where it stands), and only
  // then releases the operation lock.
  static boost::asio::awaitable<void> complete_cleanup(std::shared_ptr<SessionCoordinator> self,
                                                       runtime::async_mutex::guard operation,
                                                       runtime::join_handle<void> cleanup_task,
                                                       std::shared_ptr<cleanup_cell> end,
                                                       runtime::clock::steady_time until);

  const std::shared_ptr<SessionRuntime> m_runtime;
  runtime::clock& m_clock;
  const boost::asio::any_io_executor m_executor;

  runtime::async_mutex m_operation;  // held by a start or a stop for its whole run
  std::atomic<std::uint64_t> m_start_generation{0};

  mutable std::mutex m_state_mutex;
  SessionSnapshot m_state;                       // guarded by m_state_mutex
  std::optional<std::uint64_t> m_lease_version;  // guarded by m_state_mutex
};

}  // namespace quillora::session
