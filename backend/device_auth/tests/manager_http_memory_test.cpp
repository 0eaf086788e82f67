// Device sign-in over the wire with the device credential in the memory store.
#include <memory>

#include <gtest/gtest.h>

#include "backend/credentials/memory_store.hpp"
#include "backend/device_auth/tests/manager_http_fixture.hpp"

namespace quillora::device_auth::http_testing {
namespace {

INSTANTIATE_TEST_SUITE_P(
    Memory, ManagerOverHttpTest,
    ::testing::ValuesIn(wire_setups("memory",
                                    [] { return std::make_shared<credentials::memory_store>(); })),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::device_auth::http_testing
