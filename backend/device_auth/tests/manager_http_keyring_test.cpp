// Device sign-in over the wire with the device credential in a real Secret Service: run under
// testing/scripts/with-keyring.sh, which provides a private, unlocked gnome-keyring.
#include <gtest/gtest.h>

#include "backend/credentials/platform/linux/libsecret_store.hpp"
#include "backend/device_auth/tests/manager_http_fixture.hpp"

namespace quillora::device_auth::http_testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Keyring, ManagerOverHttpTest,
                         ::testing::ValuesIn(wire_setups(
                             "keyring",
                             [] { return credentials::platform_linux::make_libsecret_store(); })),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::device_auth::http_testing
