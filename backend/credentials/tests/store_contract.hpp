#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "backend/credentials/credential_store.hpp"

namespace quillora::credentials::testing_support {

// One back end under the shared contract suite (store_contract.cpp). Each test gets a fresh
// store object; back ends that persist (the keyring) are isolated by a service name per test.
struct store_under_test {
  std::string name;
  std::function<std::shared_ptr<credential_store>()> make;

  friend void PrintTo(const store_under_test& s, std::ostream* os) { *os << s.name; }
};

class StoreContract : public ::testing::TestWithParam<store_under_test> {
 protected:
  // Opens an entry in this test's store and fails the test if that is refused.
  entry open(const std::string& service, const std::string& account);

  std::shared_ptr<credential_store> m_store = GetParam().make();
};

}  // namespace quillora::credentials::testing_support
