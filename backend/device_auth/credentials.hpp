#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/credentials/credential_access.hpp"
#include "backend/device_auth/credential_record.hpp"
#include "backend/device_auth/device_session.hpp"

namespace quillora::device_auth {

// The credential-store entry that holds the device credential. The same service holds the
// installation identifier under another account, which this store never touches.
inline constexpr std::string_view k_device_credential_service = "com.quillora.desktop.device-auth";
inline constexpr std::string_view k_device_credential_account = "device-credential-v1";

// The only reader and writer of the device credential's entry.
//
// State: the entry's address and the way to open it, nothing else: no cached record, no open
// entry. Every call opens the entry anew.
//
// Blocking: both calls are synchronous and block the calling thread for their credential-store
// calls (a D-Bus round trip each for the Secret Service); they wait for no network and no timer.
// Callers make them directly from their asynchronous tasks, so that a section that holds an
// asynchronous lock around a load and a swap has no suspension point inside it.
//
// Concurrency: `compare_and_swap` holds one blocking lock for the whole process from before its
// read until after its write or delete, and takes no other lock meanwhile, so two swaps in this
// process never interleave: the second compares against what the first wrote. `load` takes no
// lock and sees the record before or after a concurrent swap. Other processes writing the entry
// are not excluded. Thread-safe.
//
// Errors: every failure is an EdgeError without a status: "credential_store_error" with the
// credential store's text or with the rule a stored text broke (the text itself is never
// quoted: it holds the refresh credential), or "credential_version". A stored text that breaks
// a rule, or has another version, is never overwritten or removed here: every swap fails with the
// same error until the entry is repaired or removed outside the program. Nothing is retried.
class DeviceCredentialStore {
 public:
  // The entry of the device credential, opened through `open`: `credentials::credential_entry`
  // (the process's default store) in the program, a test's own store in tests. Touches nothing.
  explicit DeviceCredentialStore(
      credentials::entry_opener open = credentials::entry_opener(credentials::credential_entry));

  // The stored record, whatever its state (a tombstone is returned as it is); none when the
  // entry does not exist.
  [[nodiscard]] boost::system::result<std::optional<CredentialRecord>, EdgeError> load() const;

  // Writes `replacement` (or removes the entry, when it is none) only while the stored record
  // equals `expected` (none matching only an absent entry): true when it wrote or removed, false
  // when the stored record differed and nothing was written. Removing an entry that is already
  // gone is a success.
  [[nodiscard]] boost::system::result<bool, EdgeError> compare_and_swap(
      const std::optional<CredentialRecord>& expected,
      const std::optional<CredentialRecord>& replacement) const;

 private:
  [[nodiscard]] boost::system::result<credentials::entry, EdgeError> open_entry() const;

  credentials::entry_opener m_open;
  std::string m_service{k_device_credential_service};
  std::string m_account{k_device_credential_account};
};

}  // namespace quillora::device_auth
