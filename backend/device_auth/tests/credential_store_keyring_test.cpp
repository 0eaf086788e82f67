// The device credential store against a real Secret Service: run under
// testing/scripts/with-keyring.sh, which provides a private, unlocked gnome-keyring.
#include <optional>

#include <gtest/gtest.h>

#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/platform/linux/libsecret_store.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/device_auth/tests/credential_store_table.hpp"

namespace quillora::device_auth {
namespace {

using testing_support::active_record;
using testing_support::credential_backend;
using testing_support::DeviceCredentialStoreTable;
using testing_support::tombstone_of;

// Registers the shared table tests with a Secret Service back end. The factory runs once per test,
// when the fixture initialises m_backend. The name, being other than "memory", also holds the
// concurrency test to 10 rounds.
INSTANTIATE_TEST_SUITE_P(Keyring, DeviceCredentialStoreTable,
                         ::testing::Values(credential_backend{
                             "keyring",
                             [] {
                               return credentials::platform_linux::make_libsecret_store();
                             }}),
                         [](const auto& info) { return info.param.name; });

TEST(DeviceCredentialStoreDefault, TheProgramsStoreKeepsTheRecordInTheSecretService) {
  // Built without an opener, so the store has to reach its back end by itself. No fixture clears
  // the entry around this test.
  DeviceCredentialStore program_store;
  const auto record = active_record("dev-default", "rc-default-store-Ee31");
  // Succeeds only while the entry is absent; a record left behind by an earlier run would make
  // this swap answer false.
  ASSERT_TRUE(program_store.compare_and_swap(std::nullopt, record).value());

  // Another client of the keyring finds it under the entry's service and account.
  auto e = credentials::open_entry(credentials::platform_linux::make_libsecret_store(),
                                   k_device_credential_service, k_device_credential_account)
               .value();
  EXPECT_TRUE(
      credentials::read_secret(e).value() ==
      credentials::secret_string(R"({"version":1,"device_id":"dev-default","refresh_credential":)"
                                 R"("rc-default-store-Ee31","state":"active"})"));
  ASSERT_TRUE(program_store.compare_and_swap(record, tombstone_of(record)).value());
  EXPECT_EQ(program_store.load().value(), tombstone_of(record));
  // The swap above leaves a tombstone, which is still an entry, so it is deleted for later tests
  // to start from absence.
  EXPECT_TRUE(credentials::delete_secret(e).has_value());
}

}  // namespace
}  // namespace quillora::device_auth
