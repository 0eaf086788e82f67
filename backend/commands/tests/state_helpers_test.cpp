// The errors of services that start-up left out, and the text-to-speech status with the context's
// route table.

#include "backend/commands/state_helpers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_tts.hpp"
#include "testing/io_thread_pool.hpp"

namespace quillora::commands {
namespace {

using device_auth::EdgeError;
using error::AppError;

// Code and message pass through unchanged, and the source and suggested action are the same for
// every input; only the recoverable flag depends on the code.
TEST(AppErrorFromDeviceAuthTest, OnlyTheExactNetworkErrorCodeIsRecoverable) {
  struct mapping_case {
    EdgeError in;
    bool recoverable;
  };
  // The second and third codes miss network_error by one capital and one trailing blank, so a
  // comparison that ignored case or trimmed its input would fail here. The last case carries a
  // status of 401, which has no place in the expected error.
  const std::vector<mapping_case> cases{
      {{"network_error", "The sign-in service could not be reached", std::nullopt}, true},
      {{"Network_error", "Capitalised", std::nullopt}, false},
      {{"network_error ", "Trailing blank", std::nullopt}, false},
      {{"expired_token", "The request expired", std::uint16_t{401}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        app_error_from_device_auth(c.in),
        AppError::create(c.in.code, "auth", c.in.message, c.recoverable, "Retry device sign-in"))
        << c.in.code;
  }
}

// Each helper turns the reason kept in the context into an application error, or falls back to a
// fixed invalid_configuration error when none is kept. The fallback for sign-in suggests an
// action, the one for usage does not.
TEST(UnavailableServiceErrorTest, KeptReasonsAreLiftedAndMissingOnesNamedByConfiguration) {
  struct reason_case {
    const char* name;
    std::optional<EdgeError> device_reason;
    std::optional<EdgeError> usage_reason;
    AppError device_error;
    AppError usage_error;
  };
  const EdgeError refused{"invalid_edge_url", "Edge URL must use HTTPS", std::nullopt};
  // Has the same code as the usage fallback but its own message, so the test can tell a lifted
  // reason from the fallback. Once lifted it also gains a suggested action, and its 503 does not
  // show.
  const EdgeError required{"invalid_configuration",
                           "SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL are required", 503};
  const std::vector<reason_case> cases{
      {"no reason kept", std::nullopt, std::nullopt,
       AppError::create("invalid_configuration", "auth", "Device authentication is unavailable",
                        false, "Configure SUPABASE_FUNCTIONS_URL"),
       AppError::create("invalid_configuration", "usage", "Usage management is unavailable",
                        false)},
      {"reasons kept", refused, required,
       AppError::create("invalid_edge_url", "auth", "Edge URL must use HTTPS", false,
                        "Retry device sign-in"),
       AppError::create("invalid_configuration", "usage",
                        "SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL are required", false,
                        "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL")},
      {"a network failure kept for sign-in",
       EdgeError{"network_error", "Could not reach the service", std::nullopt}, std::nullopt,
       AppError::create("network_error", "auth", "Could not reach the service", true,
                        "Retry device sign-in"),
       AppError::create("invalid_configuration", "usage", "Usage management is unavailable",
                        false)},
  };
  // Both reasons are set on one context and both helpers are asked, so a helper that read the
  // other's field would be caught: in the last case sign-in reports network_error while usage must
  // still give its fallback.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_context context;
    context.device_auth_error = c.device_reason;
    context.usage_error = c.usage_reason;
    EXPECT_EQ(device_auth_unavailable_error(context), c.device_error);
    EXPECT_EQ(usage_management_unavailable_error(context), c.usage_error);
    // The context keeps its own reasons.
    EXPECT_EQ(context.device_auth_error, c.device_reason);
    EXPECT_EQ(context.usage_error, c.usage_reason);
  }
}

TEST(TtsStatusSnapshotTest, TakesTheManagersFlagsAndTheContextsRoutes) {
  quillora::testing::io_thread_pool pool{2};
  // This local does not hide the namespace of the same name, because a name before :: is looked up
  // only among namespaces, types and templates; tts::TtsStatus below still resolves.
  auto tts = std::make_shared<quillora::testing::fake_tts>();
  // The manager's own route map is ignored: the context's table is the one the pages see.
  tts->set_status(tts::TtsStatus{true, true, 3, {{"xx", tts::TtsOutputRoute::mute}}});
  command_context context;
  context.tts = tts;
  // The table is held by pointer and must exist before its routes are assigned on the next line.
  context.tts_routes = std::make_shared<tts::route_table>();
  context.tts_routes->routes = {{"ko", tts::TtsOutputRoute::earphone},
                                {"en", tts::TtsOutputRoute::speaker}};
  const auto status =
      quillora::testing::run_awaitable(pool.executor(), tts_status_snapshot(context));
  // The routes went in as ko, en and come out as en, ko, so the text does not follow the order of
  // assignment. The manager's xx entry must be absent, while its two flags and the queue length of
  // 3 come through.
  EXPECT_EQ(tts::to_json(status), R"({"enabled":true,"isPlaying":true,"queueLength":3,)"
                                  R"("routeSettings":{"en":"speaker","ko":"earphone"}})");
}

}  // namespace
}  // namespace quillora::commands
