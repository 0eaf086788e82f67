// The program's usage metering as start-up wires it over the program's device sign-in: which
// configurations give a usage manager and which keep a reason, without a line or a request.

#include "backend/app_shell/usage_metering.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/app_shell/device_sign_in.hpp"
#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/usage/usage_snapshot.hpp"
#include "testing/io_thread_pool.hpp"

namespace quillora::app_shell {
namespace {

using testing_support::fake_environment;

// Each row builds a complete app state from a fake environment, so the choice under test is the
// one start-up makes. The first three rows expect a manager. The fourth gets past device sign-in
// and is refused by the usage endpoint check. The last two expect `required`, because usage is not
// configured there at all.
TEST(UsageMeteringTest, AManagerWhereTheUsageEndpointIsAllowedElseTheReason) {
  const auto store = std::make_shared<credentials::memory_store>();
  // The lambda holds its own reference to the store, so copies of the opener given to the sign-in
  // and to each state all reach the same in-memory entries.
  const credentials::entry_opener open = [store](std::string_view service,
                                                 std::string_view account) {
    return credentials::open_entry(store, service, account);
  };
  // Declared before the loop, so the pool outlives each state that runs on its executor.
  quillora::testing::io_thread_pool pool{2};
  const auto sign_in = make_device_sign_in(open);
  const auto required = usage_configuration_required();
  const device_auth::EdgeError not_https{"invalid_configuration", "Usage endpoint must use HTTPS",
                                         std::nullopt};
  constexpr const char* k_relay = "https://relay.example.test";
  const struct {
    const char* functions = nullptr;
    const char* relay = nullptr;
    // Empty means that a manager is expected; otherwise the whole error has to match, not just its
    // code.
    std::optional<device_auth::EdgeError> refused;
  } cases[] = {
      {"https://functions.example.test/functions/v1/device-auth", k_relay, std::nullopt},
      {"http://127.0.0.1:8080/functions/v1/device-auth", k_relay, std::nullopt},
      {"http://localhost:8080/functions/v1/device-auth", k_relay, std::nullopt},
      // Device sign-in takes this host; usage does not.
      {"http://[::1]:8080/functions/v1/device-auth", k_relay, not_https},
      // The relay switched off, or no device sign-in: no usage.
      {"https://functions.example.test/functions/v1/device-auth", "", required},
      {"http://functions.example.test/functions/v1/device-auth", k_relay, required},
  };
  for (const auto& c : cases) {
    // The first and fifth rows share this URL and differ only in the relay, so the trace alone
    // does not tell them apart.
    SCOPED_TRACE(c.functions);
    const fake_environment env{{"SUPABASE_FUNCTIONS_URL", std::string(c.functions)},
                               {"RTT_SERVER_URL", std::string(c.relay)}};
    app_state_inputs inputs;
    inputs.env = env.getter();
    inputs.open_credential = open;
    inputs.executor = pool.executor();
    inputs.builders.device_auth = sign_in.build;
    inputs.builders.usage = make_usage_metering();
    ::testing::internal::CaptureStderr();
    // Only the building of the state is captured, so the empty-output check covers a refusal as
    // well as a success.
    const auto state = make_app_state(std::move(inputs));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (c.refused) {
      EXPECT_EQ(state->usage, nullptr);
      EXPECT_EQ(state->usage_error, c.refused);
      EXPECT_EQ(state->runtime->parts().usage, nullptr);
    } else {
      // Fatal on null, because the snapshot below is read through this pointer.
      ASSERT_NE(state->usage, nullptr);
      EXPECT_EQ(state->usage_error, std::nullopt);
      // The runtime has to hold the same manager as the state, not a second one with a lease of
      // its own.
      EXPECT_EQ(state->runtime->parts().usage, state->usage);
      EXPECT_EQ(state->usage->snapshot(), usage::UsageSnapshot{});
    }
  }
}

}  // namespace
}  // namespace quillora::app_shell
