// The credential store against a real Secret Service: run under testing/scripts/with-keyring.sh,
// which provides a private, unlocked gnome-keyring.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/platform/linux/libsecret_store.hpp"
#include "backend/credentials/tests/store_contract.hpp"

namespace quillora::credentials {
namespace {

using testing_support::store_under_test;
using testing_support::StoreContract;

// Runs the shared contract tests against the real service; the memory store goes through the same
// suite, which keeps the two interchangeable for callers. The last lambda supplies the test name
// suffix, here "libsecret".
INSTANTIATE_TEST_SUITE_P(Keyring, StoreContract,
                         ::testing::Values(store_under_test{
                             "libsecret",
                             [] {
                               return platform_linux::make_libsecret_store();
                             }}),
                         [](const auto& info) { return info.param.name; });

// `write` refuses text that is not UTF-8, so such a value has to be planted by another client. The
// shell's printf turns the octal escapes into the bytes 0xFF and 0xFE, neither of which can occur
// in UTF-8.
TEST(LibsecretStore, AValueStoredByAnotherProgramThatIsNotUtf8ReadsAsBadEncoding) {
  // secret-tool stores the bytes as given; the xdg:schema attribute makes it one of our entries.
  const std::string command =
      "printf '\\377\\376' | secret-tool store --label=foreign xdg:schema " +
      std::string(platform_linux::k_schema_name) +
      " service com.quillora.test.foreign account acct";
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto e = open_entry(platform_linux::make_libsecret_store(), "com.quillora.test.foreign", "acct")
               .value();
  auto read = read_secret(e);
  ASSERT_TRUE(read.has_error());
  EXPECT_EQ(read.error().kind(), credential_error_kind::bad_encoding);
  EXPECT_EQ(read.error().message(), "Password data is not valid UTF-8");
  // Removal never decodes the value, so an unreadable entry can still be deleted, and the keyring
  // is left without it.
  EXPECT_TRUE(delete_secret(e).has_value());
}

// The explicit length 5 keeps the NUL and the "x" after it; building the string from the bare
// literal would stop at "svc" and pass the check.
TEST(LibsecretStore, AddressesThatLibsecretCannotTakeAreRefusedBeforeAnyCall) {
  auto store = platform_linux::make_libsecret_store();
  auto nul = open_entry(store, std::string("svc\0x", 5), "acct");
  ASSERT_TRUE(nul.has_error());
  EXPECT_EQ(nul.error().message(), "Value of 'service' is invalid: contains a NUL character");
  auto bad = open_entry(store, "svc", "\xff");
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().message(), "Value of 'account' is invalid: is not valid UTF-8");
}

TEST(DefaultStore, TheProcessDefaultStoreIsTheSecretService) {
  auto e = credential_entry("com.quillora.test.default-store", "acct");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(write_secret(*e, secret_string("through the default store")).has_value());

  // Visible to another client of the same keyring.
  auto same =
      open_entry(platform_linux::make_libsecret_store(), "com.quillora.test.default-store", "acct");
  // Compared inside EXPECT_TRUE through `secret_string`'s own equality, so the texts are never
  // exposed.
  EXPECT_TRUE(read_secret(same.value()).value() == secret_string("through the default store"));
  EXPECT_TRUE(delete_secret(*e).has_value());
  // The deletion went through the default store, and reading it again must give `no_entry` rather
  // than an empty text.
  EXPECT_EQ(read_secret(*e).error().kind(), credential_error_kind::no_entry);
}

}  // namespace
}  // namespace quillora::credentials
