// The JSON form of the sign-in state, and the fake's sign-in state as tests set it.

#include "backend/device_auth/device_auth_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_device_session.hpp"

namespace quillora::device_auth {
namespace {

TEST(DeviceAuthStateJsonTest, WritesTheStatusFirstAndEachVariantsMembersInOrder) {
  struct json_case {
    DeviceAuthState state;
    std::string json;
  };
  const std::vector<json_case> cases{
      {{SignedOut{}}, R"({"status":"signed_out"})"},
      {{Pending{"ch-1", "ABCD-EFGH", "quillora://pair?c=1", "2026-01-01T00:00:00Z"}},
       R"({"status":"pending","challengeId":"ch-1","manualCode":"ABCD-EFGH",)"
       R"("qrUri":"quillora://pair?c=1","expiresAt":"2026-01-01T00:00:00Z"})"},
      {{SignedIn{"dev-1", std::nullopt}},
       R"({"status":"signed_in","deviceId":"dev-1","accountDisplay":null})"},
      {{SignedIn{"dev-1", "김 \"K\""}},
       R"({"status":"signed_in","deviceId":"dev-1","accountDisplay":"김 \"K\""})"},
      {{Failed{"expired_token", "The sign-in request expired"}},
       R"({"status":"failed","code":"expired_token","message":"The sign-in request expired"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json(c.state), c.json);
}

TEST(FakeDeviceSessionTest, ShowsTheStateTheTestSetApartFromTheToken) {
  testing::fake_device_session session;
  EXPECT_EQ(session.snapshot(), DeviceAuthState{});
  const DeviceAuthState signed_in{SignedIn{"dev-9", "Ada"}};
  session.set_state(signed_in);
  session.sign_out();
  // Signing the token out leaves the shown state alone: a test sets each on its own.
  EXPECT_EQ(session.snapshot(), signed_in);
}

}  // namespace
}  // namespace quillora::device_auth
