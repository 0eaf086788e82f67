#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/auth/desktop_auth_snapshot.hpp"
#include "backend/entitlement/account_entitlement.hpp"
#include "backend/runtime/watch.hpp"

// The desktop pairing runtime as the handle sees it, and its one implementation over the desktop
// auth manager.
namespace quillora::auth {

class DesktopAuthManager;

class DesktopAuthRuntime {
 public:
  virtual ~DesktopAuthRuntime() = default;
  // Registers the installation, restores the desktop session and loads the entitlement.
  virtual boost::asio::awaitable<desktop_result<void>> start() = 0;
  // The current snapshot, at once.
  [[nodiscard]] virtual DesktopAuthSnapshot snapshot() const = 0;
  // A receiver of the snapshots published from now on (the latest only).
  [[nodiscard]] virtual runtime::watch<DesktopAuthSnapshot>::receiver subscribe() const = 0;
  virtual boost::asio::awaitable<desktop_result<void>> create_pairing() = 0;
  virtual boost::asio::awaitable<desktop_result<void>> cancel_pairing() = 0;
  virtual boost::asio::awaitable<desktop_result<void>> logout() = 0;
  // The signed-in account's entitlement, published as the signed-in snapshot's account.
  virtual boost::asio::awaitable<desktop_result<entitlement::AccountEntitlement>>
  entitlements() = 0;
};

// Each operation is the manager's, which the runtime shares.
[[nodiscard]] std::shared_ptr<DesktopAuthRuntime> make_desktop_auth_runtime(
    std::shared_ptr<DesktopAuthManager> manager);

}  // namespace quillora::auth
