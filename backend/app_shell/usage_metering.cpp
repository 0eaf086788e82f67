/*
 * Supplies the start-up hook that turns a functions URL and a device sign-in into a usage manager,
 * or into the client's error. The clock and options are fixed when the hook is made; the URL and
 * sign-in arrive when it is called.
 */
#include "backend/app_shell/usage_metering.hpp"

#include <utility>

#include "backend/usage/usage_manager.hpp"

namespace quillora::app_shell {

usage_builder make_usage_metering(std::shared_ptr<runtime::clock> clock,
                                  usage::usage_client_options options) {
  if (!clock) {
    // The real clock lives as long as the process; nothing owns it.
    clock = std::shared_ptr<runtime::clock>(std::shared_ptr<void>{}, &runtime::default_clock());
  }
  return [clock = std::move(clock), options = std::move(options)](
             const std::string& functions_url,
             std::shared_ptr<device_auth::device_session> device_auth) -> edge_result_usage {
    // The client gets the clock by reference, while the manager below receives the shared pointer.
    auto client = usage::UsageClient::create(functions_url, *clock, options);
    if (!client)
      return std::move(client).error();
    std::shared_ptr<usage::usage_service> manager =
        usage::UsageManager::with_time(std::move(*client), std::move(device_auth), clock);
    return manager;
  };
}

}  // namespace quillora::app_shell
