#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/auth/desktop_api_client.hpp"
#include "backend/auth/desktop_auth_runtime.hpp"
#include "backend/credentials/credential_access.hpp"
#include "backend/runtime/clock.hpp"

// The program's desktop pairing as start-up builds it: the installation key from the credential
// store, the desktop API client on the relay URL, and the desktop auth manager over both.
namespace quillora::app_shell {

// The value of `app_state_builders::desktop_auth`, called on the main thread while the state is
// built, with a relay URL that passed the base-URL rule and the normalised device name: loads the
// installation key (or makes and stores one: blocking, the store's round trips), builds the
// client and the manager, signed out, with nothing sent. Any failure (the store, a stored key
// that does not decode, the client) gives null, for the unavailable handle; no line is written.
// The entries are opened through `open` (the platform's credential store by default: the Secret
// Service on Linux); the client measures its limits on `clock`, which must outlive it. `options`
// are the client's test seams.
[[nodiscard]] std::function<std::shared_ptr<auth::DesktopAuthRuntime>(
    const std::string& relay_url, const std::string& device_name)>
make_desktop_pairing(
    credentials::entry_opener open = credentials::entry_opener(credentials::credential_entry),
    runtime::clock& clock = runtime::default_clock(),
    auth::desktop_api_client_options options = {});

}  // namespace quillora::app_shell
