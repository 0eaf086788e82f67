// The SecretStore contract over the memory store, and how the store's failures are reported.

#include <gtest/gtest.h>

#include "backend/auth/tests/secret_store_contract.hpp"
#include "backend/credentials/memory_store.hpp"

namespace quillora::auth::testing_support {
namespace {

using credentials::credential_error;
using credentials::memory_store;
using credentials::secret_string;

// One back end for the whole suite, as a keyring is one: a second store over it is a restart.
std::shared_ptr<memory_store> shared_memory() {
  static const auto backend = std::make_shared<memory_store>();
  return backend;
}

INSTANTIATE_TEST_SUITE_P(Memory, SecretStoreContract,
                         ::testing::Values(secret_store_under_test{"memory",
                                                                   [] {
                                                                     return shared_memory();
                                                                   }}),
                         [](const auto& info) { return info.param.name; });

TEST(SecretStoreFailures, EachOperationReportsItsOwnKind) {
  auto backend = std::make_shared<memory_store>();
  auto store = make_secret_store([backend](std::string_view service, std::string_view account) {
    return credentials::open_entry(backend, service, account);
  });
  backend->fail(memory_store::operation::read, credential_error::platform_failure("x"));
  backend->fail(memory_store::operation::write, credential_error::platform_failure("x"));
  backend->fail(memory_store::operation::remove, credential_error::platform_failure("x"));
  auto read = store->get(k_refresh_token_account);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), SecretStoreError::read);
  auto written = store->set(k_refresh_token_account, secret_string("t"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), SecretStoreError::write);
  auto removed = store->remove(k_refresh_token_account);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), SecretStoreError::remove);

  // An entry that cannot be opened fails as the operation that asked.
  backend->clear_failures();
  backend->fail(memory_store::operation::open, credential_error::no_default_store());
  EXPECT_EQ(store->get(k_refresh_token_account).error(), SecretStoreError::read);
  EXPECT_EQ(store->set(k_refresh_token_account, secret_string("t")).error(),
            SecretStoreError::write);
  EXPECT_EQ(store->remove(k_refresh_token_account).error(), SecretStoreError::remove);
}

}  // namespace
}  // namespace quillora::auth::testing_support
