/*
 * Returns a builder that chains credential store, installation key, API client and auth manager,
 * giving up with null at the first step that fails.
 */
#include "backend/app_shell/desktop_pairing.hpp"

#include <utility>

#include "backend/auth/desktop_auth_manager.hpp"
#include "backend/auth/installation_key.hpp"
#include "backend/auth/secret_store.hpp"

namespace quillora::app_shell {

std::function<std::shared_ptr<auth::DesktopAuthRuntime>(const std::string&, const std::string&)>
make_desktop_pairing(credentials::entry_opener open, runtime::clock& clock,
                     auth::desktop_api_client_options options) {
  // `clock` is captured by reference, while `open` and `options` are owned and copied on each
  // call, so the builder can be called again.
  return [open = std::move(open), &clock, options = std::move(options)](
             const std::string& relay_url,
             const std::string& device_name) -> std::shared_ptr<auth::DesktopAuthRuntime> {
    // The key is read through the store first, since the manager takes ownership of the store
    // below.
    auto store = auth::make_secret_store(open);
    auto key = auth::load_or_create_installation_key(*store);
    if (!key)
      return nullptr;
    auto client = auth::DesktopApiClient::create(relay_url, std::move(*key), clock, options);
    if (!client)
      return nullptr;
    return auth::make_desktop_auth_runtime(
        auth::DesktopAuthManager::create(std::move(*client), std::move(store), device_name));
  };
}

}  // namespace quillora::app_shell
