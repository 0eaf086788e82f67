// `logout_desktop` over a real session coordinator (the scripted session runtime on the manual
// clock), a recording emitter and a desktop auth handle over a runtime whose logout the test
// answers: the session stop runs and is reported first, whatever the handle; the answer is the
// logout's error, else the stop's, else the snapshot.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/desktop_auth_handle.hpp"
#include "backend/commands/service_commands.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/session/session_commands.hpp"
#include "testing/fake_session_runtime.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/recording_emitter.hpp"

namespace quillora::testing {
// GoogleTest finds PrintTo through the namespace of the argument's type, so it has to stand here
// and not in the anonymous namespace below. A failed comparison then prints the label, event and
// payload as text.
inline void PrintTo(const recording_emitter::sent_event& event, std::ostream* out) {
  *out << event.label << " " << event.event << " " << event.payload_json;
}
}  // namespace quillora::testing

namespace quillora::commands {
// Prints a reply as, for example, "ok" followed by its body, so a mismatch in the case table can
// be read directly.
inline void PrintTo(const command_reply& reply, std::ostream* out) {
  *out << (reply.status == reply_status::ok ? "ok " : "error ") << reply.body;
}

namespace {

using namespace std::chrono_literals;
using quillora::testing::recording_emitter;
using session::testing_support::fake_session_runtime;
using session::testing_support::runtime_op;
using sent = recording_emitter::sent_event;

// A pairing runtime whose logout answers as the test sets it, counting its calls.
class logout_runtime final : public auth::DesktopAuthRuntime {
 public:
  explicit logout_runtime(auth::desktop_result<void> outcome) : m_outcome(outcome) {}

  boost::asio::awaitable<auth::desktop_result<void>> start() override {
    co_return auth::desktop_result<void>{};
  }
  auth::DesktopAuthSnapshot snapshot() const override {
    return auth::DesktopAuthSnapshot{auth::DesktopSignedOut{}};
  }
  runtime::watch<auth::DesktopAuthSnapshot>::receiver subscribe() const override { return {}; }
  boost::asio::awaitable<auth::desktop_result<void>> create_pairing() override {
    co_return auth::desktop_result<void>{};
  }
  boost::asio::awaitable<auth::desktop_result<void>> cancel_pairing() override {
    co_return auth::desktop_result<void>{};
  }
  boost::asio::awaitable<auth::desktop_result<void>> logout() override {
    // Counted when the coroutine runs, not when it is created. The outcome is a member and is
    // copied into the result, so a repeated call would answer the same.
    ++m_logouts;
    co_return m_outcome;
  }
  boost::asio::awaitable<auth::desktop_result<entitlement::AccountEntitlement>> entitlements()
      override {
    co_return auth::DesktopAuthError::signed_out();
  }

  // Atomic because the logout runs on a pool thread while the test thread reads the count.
  std::atomic<int> m_logouts{0};

 private:
  auth::desktop_result<void> m_outcome;
};

// How the session side behaves in a case: no session was started, the stop succeeds, stop_capture
// reports an error, or stop_capture is held until the deadline passes.
enum class stop_outcome { idle, stops, fails, overruns };

command_reply ok(std::string body) {
  return command_reply{reply_status::ok, std::move(body)};
}
command_reply refused(std::string body) {
  return command_reply{reply_status::error, std::move(body)};
}
// The event expected after every logout: a default snapshot sent to the controls window, turned
// into JSON by the session's own to_json so that the two cannot drift apart.
sent idle_session_event() {
  return sent{"controls", "session://state", session::to_json(session::SessionSnapshot{})};
}

constexpr auth::DesktopAuthError k_offline{"network_unavailable",
                                           "The server could not be reached.", std::nullopt};
constexpr const char* k_offline_reply =
    R"({"code":"network_unavailable","message":"The server could not be reached.",)"
    R"("recoverable":false,"source":"auth","suggestedAction":null})";
constexpr const char* k_unavailable_reply =
    R"({"code":"desktop_auth_unavailable","message":"Desktop sign-in is unavailable.",)"
    R"("recoverable":false,"source":"auth","suggestedAction":null})";

// Owns what one logout needs and runs it on a thread pool, with session time under the test's
// control. Members are built in declaration order and destroyed in reverse: the coordinator needs
// the runtime, clock and pool before it, and the pool goes last.
class desktop_rig {
 public:
  explicit desktop_rig(std::shared_ptr<auth::DesktopAuthHandle> handle) {
    m_context.session = m_coordinator;
    m_context.desktop_auth = std::move(handle);
  }
  // A stop that overran may still be running after its answer was given. Releasing the held calls
  // lets it end; then the coordinator should have just two owners left, m_coordinator and
  // m_context.session, and the clock no sleepers. Waiting for that keeps background work from
  // touching members that are being destroyed.
  ~desktop_rig() {
    m_runtime->release_all();
    EXPECT_TRUE(quillora::testing::poll_until(
        10s, [&] { return m_coordinator.use_count() == 2 && m_clock.sleeper_count() == 0; }));
  }

  void start_session() {
    // Events of the start go to a separate emitter, so that m_emitter holds just those of the
    // logout and can be compared as a whole.
    recording_emitter elsewhere;
    // Named locals: a braced temporary passed into an awaited coroutine is mis-destroyed.
    session::SessionSettingsInput settings;
    entitlement::EntitlementSource source{entitlement::EntitlementSourceType::account, "acct-1"};
    const auto started = quillora::testing::run_awaitable(
        m_pool.executor(),
        session::start_session(*m_coordinator, elsewhere, std::move(settings), std::move(source)),
        20s);
    ASSERT_TRUE(started.has_value());
  }

  // Returns a future instead of waiting, so the test thread is free to move the clock while the
  // logout runs. Request, context and emitter are members and so outlive this function.
  std::future<command_reply> start() {
    return quillora::testing::start_awaitable(m_pool.executor(),
                                              logout_desktop(m_request, m_context, m_emitter));
  }

  quillora::testing::io_thread_pool m_pool{4};
  runtime::manual_clock m_clock;
  std::shared_ptr<fake_session_runtime> m_runtime = std::make_shared<fake_session_runtime>();
  std::shared_ptr<session::SessionCoordinator> m_coordinator =
      session::SessionCoordinator::create(m_runtime, m_clock, m_pool.executor());
  recording_emitter m_emitter;
  command_context m_context;
  invoke_request m_request{"logout_desktop", {}, "controls", {}};
};

TEST(LogoutDesktopTest, StopsTheSessionFirstAndAnswersTheLogoutThenTheStop) {
  struct logout_case {
    const char* name;
    stop_outcome stop;
    std::optional<auth::desktop_result<void>> logout;  // none: the unavailable handle
    command_reply reply;
  };
  const std::string stop_timeout =
      R"({"code":"session_stop_timeout","message":"Session cleanup exceeded three seconds",)"
      R"("recoverable":true,"source":"session",)"
      R"("suggestedAction":"Restart the application if audio remains active"})";
  const std::string signed_out = R"({"status":"signedOut"})";
  // The order of precedence shows in the pairs: an overrun with a good logout answers
  // session_stop_timeout, while the same overrun with k_offline answers network_unavailable and
  // the timeout goes unmentioned.
  const std::vector<logout_case> cases{
      {"no session", stop_outcome::idle, auth::desktop_result<void>{}, ok(signed_out)},
      {"a session that stops", stop_outcome::stops, auth::desktop_result<void>{}, ok(signed_out)},
      {"a stop past its deadline, the logout done", stop_outcome::overruns,
       auth::desktop_result<void>{}, refused(stop_timeout)},
      {"a stop that fails, the logout done", stop_outcome::fails, auth::desktop_result<void>{},
       refused(R"({"code":"stop_capture","message":"hook failed: stop_capture",)"
               R"("recoverable":true,"source":"session","suggestedAction":null})")},
      {"both fail", stop_outcome::overruns, auth::desktop_result<void>{k_offline},
       refused(k_offline_reply)},
      {"the logout fails", stop_outcome::stops, auth::desktop_result<void>{k_offline},
       refused(k_offline_reply)},
      {"unavailable", stop_outcome::stops, std::nullopt, refused(k_unavailable_reply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<logout_runtime> runtime;
    // A case without a logout outcome keeps this handle and leaves runtime null, which is why the
    // later checks on the counter are guarded.
    auto handle = auth::DesktopAuthHandle::unavailable();
    if (c.logout) {
      runtime = std::make_shared<logout_runtime>(*c.logout);
      handle = auth::DesktopAuthHandle::available(runtime);
    }
    desktop_rig rig(handle);
    if (c.stop != stop_outcome::idle)
      rig.start_session();
    // Taken after the session has started, so the runtime calls of the start are not mistaken for
    // those of the stop. If starting made 3 calls, the overrun case waits for the 4th.
    const auto calls_before = rig.m_runtime->calls().size();
    // Failures and holds are set up after the start, so that they affect the logout's stop alone.
    if (c.stop == stop_outcome::fails)
      rig.m_runtime->fail(
          runtime_op::stop_capture,
          error::AppError::create("stop_capture", "session", "hook failed: stop_capture", true));
    if (c.stop == stop_outcome::overruns)
      rig.m_runtime->hold(runtime_op::stop_capture);
    auto call = rig.start();
    if (c.stop == stop_outcome::overruns) {
      // Nothing of the desktop's sign-out runs before the stop has ended.
      ASSERT_TRUE(rig.m_runtime->wait_for_calls(calls_before + 1));
      // The clock must not move until the stop is sleeping on it. A deadline set after the advance
      // would count from the later time, and the 2999 ms would be lost.
      ASSERT_TRUE(
          quillora::testing::poll_until(10s, [&] { return rig.m_clock.sleeper_count() >= 1; }));
      rig.m_clock.advance(2999ms);
      // One millisecond short of three seconds the call must still be pending. The 50 ms are real
      // time, giving a reply that comes too early the chance to show itself.
      EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
      if (runtime) {
        EXPECT_EQ(runtime->m_logouts.load(), 0);
      }
      // Brings the total to 3000 ms, the deadline. stop_capture is still held at this point, so
      // the answer comes from the timeout and not from the stop ending.
      rig.m_clock.advance(1ms);
    }
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get(), c.reply);
    // Exactly one event in each case, even when no session was running or the stop failed or
    // overran: the controls are always told that the session is idle.
    EXPECT_EQ(rig.m_emitter.events(), std::vector<sent>{idle_session_event()});
    EXPECT_EQ(rig.m_coordinator->snapshot(), session::SessionSnapshot{});
    if (runtime) {
      // A failed or overrun stop does not cancel the sign-out; it is still tried, and once.
      EXPECT_EQ(runtime->m_logouts.load(), 1);
    }
  }
}

}  // namespace
}  // namespace quillora::commands
