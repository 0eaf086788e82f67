// The usage side of the command bodies: `get_entitlements` from the account's usage summary, its
// refusals in their order, and `logout_device` holding the sign-out back while the usage lease's
// stop request is under way (it needs the access token the sign-out clears), for at most three
// seconds of the manual clock.

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "backend/commands/service_commands.hpp"
#include "backend/commands/state_helpers.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/session/coordinator.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_session_runtime.hpp"
#include "testing/fake_usage.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/recording_emitter.hpp"

namespace quillora::commands {

// Failure messages show a reply as its text.
inline void PrintTo(const command_reply& reply, std::ostream* out) {
  *out << (reply.status == reply_status::ok ? "ok " : "error ") << reply.body;
}

namespace {

using namespace std::chrono_literals;
using device_auth::DeviceAuthState;
using device_auth::EdgeError;

// Expected replies are built with this and `refused`, so a comparison covers the status as well as
// the body.
command_reply ok(std::string body) {
  return command_reply{reply_status::ok, std::move(body)};
}
command_reply refused(std::string body) {
  return command_reply{reply_status::error, std::move(body)};
}

// A coordinator over the scripted session runtime, the fake sign-in and the fake usage in the
// context, on the manual clock.
class UsageCommandsTest : public ::testing::Test {
 protected:
  // The context shares ownership of the coordinator, which makes two owners together with
  // m_coordinator; the destructor counts on that number.
  UsageCommandsTest() {
    m_context.session = m_coordinator;
    m_context.device_auth = m_device;
    m_context.usage = m_usage;
    m_context.clock = m_clock;
  }
  // Lets held work finish before the members go. A use count of two means only the fixture and the
  // context still own the coordinator, and no sleepers means no command is waiting on the clock;
  // going on earlier could leave work on the pool that uses destroyed members.
  ~UsageCommandsTest() override {
    m_runtime->release_all();
    m_usage->release_stops();
    EXPECT_TRUE(quillora::testing::poll_until(
        10s, [&] { return m_coordinator.use_count() == 2 && m_clock->sleeper_count() == 0; }));
  }

  // Starts the command on the pool and returns at once. "logout_device" runs the sign-out and any
  // other name runs get_entitlements. The requests are members, not locals, so they are still
  // there while the body runs after this function has returned.
  std::future<command_reply> start(const std::string& command) {
    const invoke_request& request = command == "logout_device" ? m_logout : m_entitlements;
    auto body = command == "logout_device" ? logout_device(request, m_context, m_emitter)
                                           : get_entitlements(request, m_context);
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(body));
  }
  // The twenty seconds are real time and only bound a hanging test; the manual clock stands still
  // here.
  command_reply run(const std::string& command) {
    auto call = start(command);
    EXPECT_EQ(call.wait_for(20s), std::future_status::ready);
    return call.get();
  }

  // Declared first because the coordinator's initialiser needs its executor, together with the
  // runtime and the clock below; it is therefore also destroyed after all the other members.
  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<session::testing_support::fake_session_runtime> m_runtime =
      std::make_shared<session::testing_support::fake_session_runtime>();
  std::shared_ptr<session::SessionCoordinator> m_coordinator =
      session::SessionCoordinator::create(m_runtime, *m_clock, m_pool.executor());
  std::shared_ptr<quillora::testing::fake_device_session> m_device =
      std::make_shared<quillora::testing::fake_device_session>();
  std::shared_ptr<quillora::testing::fake_usage> m_usage =
      std::make_shared<quillora::testing::fake_usage>();
  quillora::testing::recording_emitter m_emitter;
  command_context m_context;
  const invoke_request m_entitlements{"get_entitlements", {}, "controls", {}};
  const invoke_request m_logout{"logout_device", {}, "controls", {}};
};

// Joins the parts without escaping, so `id` and `name` must not hold quotes or backslashes.
// `seconds` goes in without quotes because the reply has a JSON number there.
std::string entitlement_json(std::string_view id, std::string_view name, std::string_view seconds) {
  std::string out = R"([{"source":{"type":"account","id":")";
  out += id;
  out += R"("},"displayName":")";
  out += name;
  out += R"(","remainingSeconds":)";
  out += seconds;
  out += "}]";
  return out;
}

TEST_F(UsageCommandsTest, EntitlementsFromTheSummaryOfTheSignedInAccount) {
  // The largest signed 64-bit value, kept in an unsigned type so that `k_top + 1` in the table
  // does not overflow.
  constexpr std::uint64_t k_top = std::numeric_limits<std::int64_t>::max();
  // The reply's seconds are capped at the signed maximum: k_top + 1 and the largest unsigned value
  // both come out as 9223372036854775807. An account without a display name is shown as "Quillora
  // account", and zero seconds still gives an entry, not an empty list.
  const struct {
    const char* why = nullptr;
    std::optional<std::string> display;
    std::uint64_t available = 0;
    const char* name = nullptr;
    const char* seconds = nullptr;
  } cases[] = {
      {"named", "ada@example.com", 5400, "ada@example.com", "5400"},
      {"unnamed", std::nullopt, 5400, "Quillora account", "5400"},
      {"none left", "Ada", 0, "Ada", "0"},
      {"the largest signed value", "Ada", k_top, "Ada", "9223372036854775807"},
      {"one above it, capped", "Ada", k_top + 1, "Ada", "9223372036854775807"},
      {"the largest unsigned value, capped", "Ada", std::numeric_limits<std::uint64_t>::max(),
       "Ada", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    m_device->set_state(DeviceAuthState{device_auth::SignedIn{"dev-1", c.display}});
    m_usage->set_available_seconds(c.available);
    EXPECT_EQ(run("get_entitlements"), ok(entitlement_json("dev-1", c.name, c.seconds)));
    // The summary's own value, uncapped, is what the usage state shows.
    EXPECT_EQ(m_usage->snapshot().remaining_seconds, c.available);
  }
  // One operation per row: each command asks the usage service once, and no answer is reused for
  // the next row.
  EXPECT_EQ(m_usage->operations().size(), std::size(cases));
}

// The checks run in the order usage manager, sign-in manager, sign-in state. The first row lacks
// both managers and expects the usage error; the last three have both, and differ only in a state
// that is not signed in.
TEST_F(UsageCommandsTest, EntitlementRefusalsInTheirOrder) {
  // Built before the loop, while the context still holds both managers. The expected errors come
  // from the shared helpers, so these rows check which error is chosen, not its wording.
  const auto usage_missing = reply_app_error(usage_management_unavailable_error(m_context));
  const auto device_missing = reply_app_error(device_auth_unavailable_error(m_context));
  const auto not_signed_in =
      refused(R"({"code":"authentication_required","message":"Desktop device authentication is )"
              R"(required","recoverable":false,"source":"auth","suggestedAction":"Sign in on this )"
              R"(desktop"})");
  const struct {
    const char* why = nullptr;
    bool usage = false;
    bool device = false;
    DeviceAuthState state;
    command_reply reply;
  } cases[] = {
      {"neither manager: the usage error first", false, false,
       DeviceAuthState{device_auth::SignedIn{"dev-1", std::nullopt}}, usage_missing},
      {"no usage", false, true, DeviceAuthState{device_auth::SignedIn{"dev-1", std::nullopt}},
       usage_missing},
      {"no sign-in", true, false, DeviceAuthState{device_auth::SignedIn{"dev-1", std::nullopt}},
       device_missing},
      {"signed out", true, true, DeviceAuthState{}, not_signed_in},
      {"pending", true, true, DeviceAuthState{device_auth::Pending{"ch-1", "ABCD", "uri", "at"}},
       not_signed_in},
      {"failed", true, true, DeviceAuthState{device_auth::Failed{"expired", "Expired"}},
       not_signed_in},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row sets both managers again, so a null from one row does not reach the next. The state
    // is set through the fixture's own pointer, which works even when the context has no sign-in
    // manager.
    m_context.usage = c.usage ? m_usage : nullptr;
    m_context.device_auth = c.device ? m_device : nullptr;
    m_device->set_state(c.state);
    EXPECT_EQ(run("get_entitlements"), c.reply);
  }
  // No case asked the service.
  EXPECT_TRUE(m_usage->operations().empty());
}

// An error from the summary keeps its own code and message but is reported as a recoverable usage
// error. This holds even for "authentication_required", which has source "auth" and is not
// recoverable when the command itself finds nobody signed in.
TEST_F(UsageCommandsTest, AFailedSummaryIsAUsageErrorAndChangesNothing) {
  m_device->set_state(DeviceAuthState{device_auth::SignedIn{"dev-1", std::nullopt}});
  const auto before = m_usage->snapshot();
  const struct {
    EdgeError error;
    const char* reply = nullptr;
  } cases[] = {
      {EdgeError::with_status(503, "usage_unavailable", "Usage service rejected request"),
       R"({"code":"usage_unavailable","message":"Usage service rejected request",)"
       R"("recoverable":true,"source":"usage","suggestedAction":"Retry usage refresh"})"},
      {EdgeError::create("authentication_required", "Desktop device authentication is required"),
       R"({"code":"authentication_required","message":"Desktop device authentication is )"
       R"(required","recoverable":true,"source":"usage","suggestedAction":"Retry usage )"
       R"(refresh"})"},
  };
  for (const auto& c : cases) {
    // Armed anew for each row, just before the one summary request that the command makes.
    m_usage->fail_next("summary", c.error);
    EXPECT_EQ(run("get_entitlements"), refused(c.reply));
    EXPECT_EQ(m_usage->snapshot(), before);
  }
}

// Runs the sign-out twice: first the stop request is released during the wait, then it is held
// until the limit passes. The manual clock moves only in the second half, so each half has just
// one possible reason for the sign-out to go on.
TEST_F(UsageCommandsTest, TheSignOutWaitsForTheLeasesStopRequestAtMostThreeSeconds) {
  m_device->set_state(DeviceAuthState{device_auth::SignedIn{"dev-1", std::nullopt}});

  // Released while the sign-out waits: the sign-out follows.
  m_usage->hold_stops();
  auto call = start("logout_device");
  // A sleeper on the clock shows that the command has reached its timed wait. Without this the
  // checks below could pass merely because the body had not started yet.
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock->sleeper_count() == 1; }));
  // These 100 ms are real time; the manual clock has not moved, so the three-second limit cannot
  // end the wait here.
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(m_device->logouts(), 0u);
  // The clock is still where it was, so it must be the release that lets the command finish.
  m_usage->release_stops();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(call.get().status, reply_status::ok);
  EXPECT_EQ(m_device->logouts(), 1u);

  // Never released: three seconds from the command's start, not one less.
  m_device->set_state(DeviceAuthState{device_auth::SignedIn{"dev-1", std::nullopt}});
  // Held again, and this time not released by the test, so only the clock can end the wait; the
  // fixture's destructor lets the request go at the end.
  m_usage->hold_stops();
  call = start("logout_device");
  // The command must be asleep before the clock moves. If the clock advanced first, the three
  // seconds would be counted from the later time and the exact steps below would not fit.
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] { return m_clock->sleeper_count() == 1; }));
  // Stops at 2999 ms, where the command must still wait; the extra millisecond further down brings
  // it to exactly 3000.
  m_clock->advance(3s - 1ms);
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  // The count runs on from the first half, so 1 means that the second sign-out has not happened
  // yet.
  EXPECT_EQ(m_device->logouts(), 1u);
  m_clock->advance(1ms);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(call.get().status, reply_status::ok);
  EXPECT_EQ(m_device->logouts(), 2u);
}

}  // namespace
}  // namespace quillora::commands
