/*
 * Loads the one stored device credential and replaces it conditionally. Every access starts in
 * open_entry; load then reads the secret, parses it and checks its version, in that order.
 * compare_and_swap runs load again under the process-wide lock, so it compares with what the store
 * holds at that moment and passes on load's refusals.
 */
#include "backend/device_auth/credentials.hpp"

#include <mutex>
#include <utility>

namespace quillora::device_auth {

namespace {

// Guards no data: it makes each compare-and-swap of this process one step. Constructed before any
// code of the program runs (std::mutex has a constant initialiser).
std::mutex g_credential_swap_lock;

EdgeError credential_store_error(std::string message) {
  return EdgeError{"credential_store_error", std::move(message), std::nullopt};
}

EdgeError unsupported_credential_version() {
  return EdgeError{"credential_version", "Stored credential version is unsupported", std::nullopt};
}

}  // namespace

DeviceCredentialStore::DeviceCredentialStore(credentials::entry_opener open)
    : m_open(std::move(open)) {}

boost::system::result<credentials::entry, EdgeError> DeviceCredentialStore::open_entry() const {
  if (!m_open) {
    return credential_store_error(credentials::credential_error::no_default_store().message());
  }
  auto opened = m_open(m_service, m_account);
  if (!opened) {
    return credential_store_error(opened.error().message());
  }
  return std::move(*opened);
}

boost::system::result<std::optional<CredentialRecord>, EdgeError> DeviceCredentialStore::load()
    const {
  auto entry = open_entry();
  if (!entry) {
    return entry.error();
  }
  auto secret = credentials::read_secret(*entry);
  if (!secret) {
    // Only a missing entry means that there is no credential. Any other read failure stays an
    // error, or callers would take an unreadable store for a signed-out desktop.
    if (secret.error().kind() == credentials::credential_error_kind::no_entry) {
      return std::optional<CredentialRecord>();
    }
    return credential_store_error(secret.error().message());
  }
  auto record = read_credential_record(secret->expose());
  if (!record) {
    return credential_store_error(std::move(record.error().message));
  }
  // The parser accepts any version from 0 to 255, so a record with version 2 parses and is refused
  // here.
  if (record->version != 1) {
    return unsupported_credential_version();
  }
  return std::optional<CredentialRecord>(std::move(*record));
}

boost::system::result<bool, EdgeError> DeviceCredentialStore::compare_and_swap(
    const std::optional<CredentialRecord>& expected,
    const std::optional<CredentialRecord>& replacement) const {
  std::lock_guard swap(g_credential_swap_lock);
  auto stored = load();
  if (!stored) {
    return stored.error();
  }
  // A tombstone is still a record: with one stored, an empty expected value does not match and the
  // answer is false.
  if (*stored != expected) {
    return false;
  }
  if (replacement) {
    // The text is made before the entry is opened for writing, so a record that cannot be written
    // leaves the stored one untouched.
    auto text = write_credential_record(*replacement);
    if (!text) {
      return credential_store_error(std::move(text.error().message));
    }
    auto entry = open_entry();
    if (!entry) {
      return entry.error();
    }
    if (auto written = credentials::write_secret(*entry, *text); !written) {
      return credential_store_error(written.error().message());
    }
    return true;
  }
  auto entry = open_entry();
  if (!entry) {
    return entry.error();
  }
  auto removed = credentials::delete_secret(*entry);
  if (!removed && removed.error().kind() != credentials::credential_error_kind::no_entry) {
    return credential_store_error(removed.error().message());
  }
  return true;
}

}  // namespace quillora::device_auth
