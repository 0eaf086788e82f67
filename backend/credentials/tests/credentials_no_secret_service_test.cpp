// The Secret Service back end when there is no Secret Service: run once with no session bus at
// all and once on a private bus where nothing provides org.freedesktop.secrets.
#include <string>

#include <gtest/gtest.h>

#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/platform/linux/libsecret_store.hpp"

namespace quillora::credentials {
namespace {

// `result` failed as a platform failure with a message of its own. Call it under
// ASSERT_NO_FATAL_FAILURE, so that the test stops at the first call that did not fail.
template <class T>
void expect_platform_failure(const credential_result<T>& result) {
  ASSERT_TRUE(result.has_error());
  const credential_error& error = result.error();
  EXPECT_EQ(error.kind(), credential_error_kind::platform_failure);
  const std::string prefix = "Platform failure: ";
  ASSERT_GT(error.message().size(), prefix.size()) << error.message();
  EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
}

TEST(LibsecretWithoutSecretService, EveryOperationReportsAPlatformFailure) {
  auto e = open_entry(platform_linux::make_libsecret_store(), "com.quillora.test.none", "acct");
  ASSERT_TRUE(e.has_value());
  ASSERT_NO_FATAL_FAILURE(expect_platform_failure(read_secret(*e)));
  ASSERT_NO_FATAL_FAILURE(expect_platform_failure(write_secret(*e, secret_string("value"))));
  ASSERT_NO_FATAL_FAILURE(expect_platform_failure(delete_secret(*e)));
}

TEST(LibsecretWithoutSecretService, TheDefaultStoreOpensAndItsCallsFailCleanly) {
  // Setting the store up does not need the service; the calls then fail, again and again,
  // without hanging or crashing.
  for (int i = 0; i < 2; ++i) {
    auto e = credential_entry("com.quillora.test.none", "acct");
    ASSERT_TRUE(e.has_value());
    ASSERT_NO_FATAL_FAILURE(expect_platform_failure(read_secret(*e)));
    ASSERT_NO_FATAL_FAILURE(expect_platform_failure(write_secret(*e, secret_string("value"))));
  }
}

}  // namespace
}  // namespace quillora::credentials
