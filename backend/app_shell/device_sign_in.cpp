/*
 * Builds the device sign-in out of one shared credential store. Two closures come back: one makes
 * an edge client and a manager over that store when it is called, the other reads the store for an
 * active record.
 */
#include "backend/app_shell/device_sign_in.hpp"

#include <utility>

#include "backend/device_auth/edge_client.hpp"
#include "backend/device_auth/manager.hpp"

namespace quillora::app_shell {

bool stored_credential_is_active(const device_auth::DeviceCredentialStore& store) {
  const auto loaded = store.load();
  // The record is looked at only after a load that succeeded.
  return loaded && device_auth::holds_active(*loaded);
}

device_sign_in_wiring make_device_sign_in(credentials::entry_opener open, runtime::clock& clock) {
  auto store = std::make_shared<const device_auth::DeviceCredentialStore>(std::move(open));
  device_sign_in_wiring out;
  // The closure co-owns the store but only refers to the clock.
  out.build = [store, &clock](const std::string& functions_url) -> edge_result_device {
    auto client = device_auth::EdgeClient::create(functions_url, clock);
    if (!client)
      return std::move(client).error();
    std::shared_ptr<device_auth::DeviceAuthManager> manager =
        std::make_shared<device_auth::DeviceAuthManager>(std::move(*client), store, clock);
    return manager;
  };
  out.stored_credential = [store] {
    return stored_credential_is_active(*store);
  };
  return out;
}

}  // namespace quillora::app_shell
