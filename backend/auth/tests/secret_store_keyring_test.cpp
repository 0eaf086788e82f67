// The SecretStore contract against a real Secret Service: run under
// testing/scripts/with-keyring.sh, which provides a private, unlocked gnome-keyring. The program's
// own path: the entries opened through the process's default store.

#include <gtest/gtest.h>

#include "backend/auth/tests/secret_store_contract.hpp"
#include "backend/credentials/credential_access.hpp"

namespace quillora::auth::testing_support {
namespace {

INSTANTIATE_TEST_SUITE_P(Keyring, SecretStoreContract,
                         ::testing::Values(secret_store_under_test{
                             "secret_service",
                             [] {
                               return credentials::make_platform_store().value();
                             }}),
                         [](const auto& info) { return info.param.name; });

TEST(SecretStoreKeyring, TheProgramsStoreReachesTheKeyringThroughTheDefaultStore) {
  const auto store = make_secret_store();
  ASSERT_TRUE(store->set(k_refresh_token_account, credentials::secret_string("rt-sEcReT")));
  auto direct = credentials::open_entry(credentials::make_platform_store().value(),
                                        k_secret_service, k_refresh_token_account);
  ASSERT_TRUE(direct);
  auto read = credentials::read_secret(*direct);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->expose(), "rt-sEcReT");
  EXPECT_TRUE(store->remove(k_refresh_token_account));
  EXPECT_FALSE(*store->get(k_refresh_token_account));
}

}  // namespace
}  // namespace quillora::auth::testing_support
