// Start-up without a usable Secret Service (run with no session bus, and on a bus without the
// service): the identifier is still produced, new on every call, and nothing throws or hangs.
#include <string>

#include <gtest/gtest.h>

#include "backend/app_shell/device_identity.hpp"

namespace quillora::app_shell {
namespace {

TEST(InstallationIdWithoutKeyring, EachStartGetsAFreshValidIdentifier) {
  const auto first = load_or_create_installation_id();
  const auto second = load_or_create_installation_id();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(is_uuid_text(first));
  EXPECT_TRUE(is_uuid_text(second));
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace quillora::app_shell
