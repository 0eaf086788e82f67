#pragma once

#include <memory>
#include <string>

#include "backend/app_shell/app_state.hpp"
#include "backend/app_shell/event_bridges.hpp"
#include "backend/credentials/credential_access.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/runtime/clock.hpp"

// The program's device sign-in as start-up builds it: the edge client on the functions URL, the
// device credential store, and the manager over both; and the auth bridge's look at the stored
// credential, through the same store.
namespace quillora::app_shell {

struct device_sign_in_wiring {
  // The value of `app_state_builders::device_auth`: `EdgeClient::create` with the functions URL
  // (https, or plain http for "localhost", "127.0.0.1" and "[::1]" only), then the manager over
  // the client and the store, signed out, with nothing started and nothing read. The client's
  // refusal is answered as it is, for the state to keep as `device_auth_error`; no line is
  // written.
  std::function<edge_result_device(const std::string& functions_url)> build;
  // The value of `run_options::stored_credential`: true only when the store holds an active
  // record; no entry, a tombstone or a failed read (the store's error is dropped) is false.
  // Blocking: one credential-store read.
  stored_credential_active stored_credential;
};

// Both over one `DeviceCredentialStore` whose entry is opened through `open` (the platform's
// credential store by default: the Secret Service on Linux). The edge client and the manager
// measure their limits and the poll interval on `clock`, which must outlive them (the real
// clock, which lives as long as the process, by default). Touches neither the store nor the
// network.
[[nodiscard]] device_sign_in_wiring make_device_sign_in(
    credentials::entry_opener open = credentials::entry_opener(credentials::credential_entry),
    runtime::clock& clock = runtime::default_clock());

// The bridge's check over `store`, for tests and the wiring above.
[[nodiscard]] bool stored_credential_is_active(const device_auth::DeviceCredentialStore& store);

}  // namespace quillora::app_shell
