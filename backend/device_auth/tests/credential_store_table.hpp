#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backend/credentials/credential_store.hpp"
#include "backend/device_auth/credentials.hpp"

namespace quillora::device_auth::testing_support {

// One credential-store back end under the device credential store's tables
// (credential_store_table.cpp): the in-memory store, and the Secret Service.
struct credential_backend {
  std::string name;
  std::function<std::shared_ptr<credentials::credential_store>()> make;

  friend void PrintTo(const credential_backend& b, std::ostream* os) { *os << b.name; }
};

// Each test starts and ends with the device credential's entry absent: a keyring keeps its
// entries for the life of the suite.
class DeviceCredentialStoreTable : public ::testing::TestWithParam<credential_backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store over this test's back end, at the program's entry.
  [[nodiscard]] DeviceCredentialStore store() const;
  // The entry's text as stored, bypassing the device credential store; none when absent.
  [[nodiscard]] std::optional<std::string> stored_text() const;
  // Puts `text` into the entry as it is.
  void put_text(std::string_view text) const;
  void remove_entry() const;

  std::shared_ptr<credentials::credential_store> m_backend = GetParam().make();
};

// An active record; the refresh credential is listed for the scan of the suite's output.
[[nodiscard]] CredentialRecord active_record(std::string device_id, std::string credential);
[[nodiscard]] CredentialRecord tombstone_of(const CredentialRecord& record);

// Whether two errors agree in code, message and status, naming both when they do not.
[[nodiscard]] ::testing::AssertionResult same_error(const EdgeError& actual,
                                                    const EdgeError& expected);

}  // namespace quillora::device_auth::testing_support
