#pragma once

#include <memory>
#include <string_view>

#include "backend/credentials/credential_store.hpp"

namespace quillora::credentials::platform_linux {

// Name of the one libsecret schema of the program's entries; its attributes are "service" and
// "account" (both strings), so an entry is exactly one (service, account) pair and a missing
// entry is told apart from every failure.
inline constexpr std::string_view k_schema_name = "com.quillora.desktop.Credential";

// The Secret Service (gnome-keyring, KWallet, ...) through libsecret, in the default collection.
//
// Creating the store does no I/O; each call opens or reuses libsecret's shared D-Bus connection
// and blocks until the service answers (D-Bus's own 25 s time-out bounds a hung service).
// Safe from any thread: the *_sync calls run their own main context.
//
// Errors: no session bus, no Secret Service on the bus, or a D-Bus failure are `platform_failure`
// with GLib's message; a locked collection is `no_storage_access`.
[[nodiscard]] std::shared_ptr<credential_store> make_libsecret_store();

}  // namespace quillora::credentials::platform_linux
