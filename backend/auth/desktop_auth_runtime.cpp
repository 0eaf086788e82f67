/*
 * Adapts the desktop auth manager to the abstract runtime interface, so that callers need not know
 * the manager's type. Each call is passed straight on; the adapter adds no state, locking or error
 * handling of its own.
 */
#include "backend/auth/desktop_auth_runtime.hpp"

#include <utility>

#include "backend/auth/desktop_auth_manager.hpp"

namespace quillora::auth {

namespace {

using boost::asio::awaitable;

class manager_runtime final : public DesktopAuthRuntime {
 public:
  explicit manager_runtime(std::shared_ptr<DesktopAuthManager> manager)
      : m_manager(std::move(manager)) {}

  awaitable<desktop_result<void>> start() override { return m_manager->start(); }
  DesktopAuthSnapshot snapshot() const override { return m_manager->snapshot(); }
  runtime::watch<DesktopAuthSnapshot>::receiver subscribe() const override {
    return m_manager->subscribe();
  }
  awaitable<desktop_result<void>> create_pairing() override { return m_manager->create_pairing(); }
  awaitable<desktop_result<void>> cancel_pairing() override { return m_manager->cancel_pairing(); }
  awaitable<desktop_result<void>> logout() override { return m_manager->logout(); }
  awaitable<desktop_result<entitlement::AccountEntitlement>> entitlements() override {
    return m_manager->entitlements();
  }

 private:
  // Calls such as `start` return the manager's coroutine itself, which does not own the manager,
  // so this object or another owner must live until the awaited operation ends.
  std::shared_ptr<DesktopAuthManager> m_manager;
};

}  // namespace

std::shared_ptr<DesktopAuthRuntime> make_desktop_auth_runtime(
    std::shared_ptr<DesktopAuthManager> manager) {
  return std::make_shared<manager_runtime>(std::move(manager));
}

}  // namespace quillora::auth
