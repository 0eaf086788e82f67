#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/auth/desktop_auth_snapshot.hpp"
#include "backend/runtime/async_mutex.hpp"

// The application state's way to desktop pairing: the pairing runtime behind an interface, or,
// when the configuration does not allow the desktop API, nothing at all.
//
// Executor: the asynchronous operations run on the caller's executor (the command tasks).
// Lifetime: shared by the application state; the handle shares the runtime.
namespace quillora::auth {

// The desktop pairing runtime (the desktop auth manager implements it).
class DesktopAuthRuntime {
 public:
  virtual ~DesktopAuthRuntime() = default;
  // Registers the installation, restores the desktop session and loads the entitlements.
  virtual boost::asio::awaitable<desktop_result<void>> start() = 0;
  // The current snapshot, at once.
  [[nodiscard]] virtual DesktopAuthSnapshot snapshot() const = 0;
  virtual boost::asio::awaitable<desktop_result<void>> create_pairing() = 0;
  virtual boost::asio::awaitable<desktop_result<void>> cancel_pairing() = 0;
  virtual boost::asio::awaitable<desktop_result<void>> logout() = 0;
};

class DesktopAuthHandle {
 public:
  // "desktop_auth_unavailable" "Desktop sign-in is unavailable.", no status (not recoverable).
  [[nodiscard]] static constexpr DesktopAuthError unavailable_error() noexcept {
    return {"desktop_auth_unavailable", "Desktop sign-in is unavailable.", std::nullopt};
  }

  [[nodiscard]] static std::shared_ptr<DesktopAuthHandle> available(
      std::shared_ptr<DesktopAuthRuntime> runtime);
  // Every operation answers the unavailable error; `snapshot` is the failed snapshot with the
  // same code and message (a snapshot, not an error).
  [[nodiscard]] static std::shared_ptr<DesktopAuthHandle> unavailable();

  [[nodiscard]] bool is_available() const noexcept { return m_runtime != nullptr; }

  // Starts the runtime once: concurrent callers wait for the same start under the handle's lock;
  // a failed start is tried again by the next caller, a successful one never repeated.
  boost::asio::awaitable<desktop_result<void>> ensure_started();
  [[nodiscard]] DesktopAuthSnapshot snapshot() const;
  // ensure_started (its outcome ignored), then snapshot.
  boost::asio::awaitable<DesktopAuthSnapshot> current_snapshot();
  boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> create_pairing();
  boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> cancel_pairing();
  // Does not start the runtime first.
  boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> logout();

  explicit DesktopAuthHandle(std::shared_ptr<DesktopAuthRuntime> runtime)
      : m_runtime(std::move(runtime)) {}

 private:
  std::shared_ptr<DesktopAuthRuntime> m_runtime;  // null in the unavailable form
  runtime::async_mutex m_start_lock;
  bool m_started = false;  // guarded by m_start_lock
};

}  // namespace quillora::auth
