#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/auth/desktop_auth_runtime.hpp"
#include "backend/auth/desktop_auth_snapshot.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/notify.hpp"

// The application state's way to desktop pairing: the pairing runtime behind an interface, or,
// when the configuration does not allow the desktop API, nothing at all. Nothing runs at program
// start: the first command that needs the runtime starts it in a task of its own, every command
// that comes meanwhile waits for that start, a failed start is tried again by the next such
// command, and a successful one is never repeated. A logout waits for a start in progress, and
// concurrent logouts share one run.
//
// Executor: the operations run on the caller's executor (the command tasks); the start and the
// logout run as detached tasks on the same io_context, so an abandoned command ends only its own
// wait. Lifetime: shared by the application state; the tasks share what they use.
namespace quillora::auth {

// A one-shot outcome, filled once by the task that owns it and copied to every waiter.
class DesktopAuthOutcome {
 public:
  // Returns once the outcome is there (at once when it already is).
  boost::asio::awaitable<desktop_result<void>> wait();
  // Stores the outcome and wakes every waiter. Once only.
  boost::asio::awaitable<void> finish(desktop_result<void> outcome);

 private:
  runtime::notify m_finished;
  runtime::async_mutex m_lock;
  std::optional<desktop_result<void>> m_outcome;  // guarded by m_lock
};

// The bookkeeping of the start and logout tasks, under the handle's lock.
struct DesktopAuthHandleState {
  std::shared_ptr<DesktopAuthOutcome> pending_start;
  std::shared_ptr<DesktopAuthOutcome> pending_logout;
  // Set by a successful start or logout, cleared by a failed start; while set no start runs.
  bool started = false;
};

class DesktopAuthHandle {
 public:
  // "desktop_auth_unavailable" "Desktop sign-in is unavailable.", no status (not recoverable).
  [[nodiscard]] static constexpr DesktopAuthError unavailable_error() noexcept {
    return DesktopAuthError::desktop_auth_unavailable();
  }

  [[nodiscard]] static std::shared_ptr<DesktopAuthHandle> available(
      std::shared_ptr<DesktopAuthRuntime> runtime);
  // Every operation answers the unavailable error; `snapshot` is the failed snapshot with the
  // same code and message (a snapshot, not an error).
  [[nodiscard]] static std::shared_ptr<DesktopAuthHandle> unavailable();

  [[nodiscard]] bool is_available() const noexcept { return m_runtime != nullptr; }

  // Joins a logout in progress (its outcome), succeeds at once once started, joins a start in
  // progress, or spawns one and waits for it.
  boost::asio::awaitable<desktop_result<void>> ensure_started();
  [[nodiscard]] DesktopAuthSnapshot snapshot() const;
  // ensure_started (its outcome ignored), then snapshot.
  boost::asio::awaitable<DesktopAuthSnapshot> current_snapshot();
  // ensure_started, the runtime's operation, then the snapshot as it is then.
  boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> create_pairing();
  boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> cancel_pairing();
  // Joins a logout in progress or spawns one (after the start in progress, if any); does not
  // start the runtime first.
  boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> logout();

  // The state shared with the tasks.
  struct shared_state {
    runtime::async_mutex lock;
    DesktopAuthHandleState state;  // guarded by lock
  };

  explicit DesktopAuthHandle(std::shared_ptr<DesktopAuthRuntime> runtime)
      : m_state(std::make_shared<shared_state>()), m_runtime(std::move(runtime)) {}

 private:
  std::shared_ptr<shared_state> m_state;
  std::shared_ptr<DesktopAuthRuntime> m_runtime;  // null in the unavailable form
};

}  // namespace quillora::auth
