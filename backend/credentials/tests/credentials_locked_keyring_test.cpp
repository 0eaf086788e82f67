// The Secret Service back end when the default collection is locked: run under
// testing/scripts/with-keyring.sh --locked, whose gnome-keyring could not unlock the login keyring.
#include <string>

#include <gtest/gtest.h>

#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/platform/linux/libsecret_store.hpp"

namespace quillora::credentials {
namespace {

TEST(LibsecretLockedKeyring, AWriteReportsNoStorageAccess) {
  auto e = open_entry(platform_linux::make_libsecret_store(), "com.quillora.test.locked", "acct");
  ASSERT_TRUE(e.has_value());
  auto written = write_secret(*e, secret_string("value"));
  ASSERT_TRUE(written.has_error());
  const credential_error& error = written.error();
  EXPECT_EQ(error.kind(), credential_error_kind::no_storage_access);
  const std::string prefix = "Couldn't access platform storage: ";
  ASSERT_GT(error.message().size(), prefix.size()) << error.message();
  EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace quillora::credentials
