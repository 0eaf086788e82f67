#pragma once

// What desktop pairing asks of its credential-store entries, run against the memory store and a
// real Secret Service (installation_key_keyring_test.cpp): the SecretStore's three operations and
// the installation key's stored forms. Each test starts and ends with the service's entries
// absent.

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "backend/auth/secret_store.hpp"
#include "backend/credentials/credential_store.hpp"

namespace quillora::auth::testing_support {

struct secret_store_under_test {
  std::string name;
  std::function<std::shared_ptr<credentials::credential_store>()> make;

  friend void PrintTo(const secret_store_under_test& s, std::ostream* os) { *os << s.name; }
};

class SecretStoreContract : public ::testing::TestWithParam<secret_store_under_test> {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<credentials::credential_store> m_backend = GetParam().make();
  std::shared_ptr<const SecretStore> m_store;
};

}  // namespace quillora::auth::testing_support
