// The bodies of `begin_auth_login`, `cancel_auth_login` and `logout_device` over a real session
// coordinator (the scripted session runtime on the manual clock) and a recording emitter. The
// real device sign-in manager, over the scripted device-auth API and a memory store, stands
// behind them where its answers matter; the fake sign-in where only the body's own steps do.
//
// Every secret the suite issues (tokens, refresh credentials, poll secrets, manual codes, QR
// URIs) is listed for the scan of the suite's output, and the captured lines are written back to
// it, so that a line quoting one fails the run.

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/commands/service_commands.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/device_auth/manager.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/session/session_commands.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_session_runtime.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/recording_emitter.hpp"
#include "testing/scripted_device_auth_api.hpp"
#include "testing/secret_list.hpp"

namespace quillora::testing {

// Failure messages show an event as its texts.
inline void PrintTo(const recording_emitter::sent_event& event, std::ostream* out) {
  *out << event.label << " " << event.event << " " << event.payload_json;
}

}  // namespace quillora::testing

namespace quillora::commands {

// Failure messages show a reply as its text.
inline void PrintTo(const command_reply& reply, std::ostream* out) {
  *out << (reply.status == reply_status::ok ? "ok " : "error ") << reply.body;
}

namespace {

using namespace std::chrono_literals;
using credentials::memory_store;
using credentials::secret_string;
using device_auth::manager_testing::api_call;
using device_auth::manager_testing::scripted_api;
using quillora::testing::recording_emitter;
using session::testing_support::fake_session_runtime;
using session::testing_support::runtime_op;
using sent = recording_emitter::sent_event;

// A secret of this suite, listed for the scan.
secret_string issued(std::string_view kind) {
  std::string text = "cmdtest-" + std::string(kind) + "-q8Zr4w";
  quillora::testing::note_secret(text);
  return secret_string(std::move(text));
}

// The manual clock's wall time starts at 2024-01-01T00:00:00Z.
constexpr const char* k_expires_at = "2024-01-01T00:10:00Z";

device_auth::CreateResponse challenge() {
  return device_auth::CreateResponse{"ch-1", issued("manual"), issued("qr-uri"), k_expires_at,
                                     issued("poll")};
}

std::string pending_json() {
  return device_auth::to_json(device_auth::DeviceAuthState{
      device_auth::Pending{"ch-1", std::string(issued("manual").expose()),
                           std::string(issued("qr-uri").expose()), k_expires_at}});
}

device_auth::TokenResponse token_answer(std::string_view access, std::string_view rotated) {
  device_auth::TokenResponse t;
  t.access_token = issued(access);
  t.device_id = "dev-1";
  t.refresh_credential = issued(rotated);
  return t;
}

device_auth::CredentialRecord active_record(std::string_view credential) {
  return device_auth::CredentialRecord{1, "dev-1", issued(credential),
                                       device_auth::CredentialState::active};
}

error::AppError hook_error(std::string_view code) {
  return error::AppError::create(code, "session", "hook failed: " + std::string(code), true);
}

constexpr const char* k_signed_out = R"({"status":"signed_out"})";
constexpr const char* k_unavailable =
    R"({"code":"invalid_configuration","message":"Device authentication is unavailable",)"
    R"("recoverable":false,"source":"auth","suggestedAction":"Configure SUPABASE_FUNCTIONS_URL"})";
constexpr const char* k_cleanup_warning_event =
    R"({"code":"logout_cleanup_warning","source":"session","message":"Signed out, but session )"
    R"(cleanup did not complete.","recoverable":true,"suggestedAction":"Stop the session again )"
    R"(if audio is still active"})";
constexpr const char* k_invoked_true =
    "[quillora:auth-command] begin_auth_login invoked; configured=true\n";

command_reply ok(std::string body) {
  return command_reply{reply_status::ok, std::move(body)};
}
command_reply refused(std::string body) {
  return command_reply{reply_status::error, std::move(body)};
}

// The last request of kind `op` the API was sent; an empty record when none was.
device_auth::manager_testing::recorded_call last_call(const scripted_api& api, api_call op) {
  const auto calls = api.calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->op == op)
      return *it;
  }
  return {op, {}, {}, {}};
}

sent auth_event(std::string payload) {
  return sent{"controls", "auth://state", std::move(payload)};
}
sent idle_session_event() {
  return sent{"controls", "session://state", session::to_json(session::SessionSnapshot{})};
}
sent cleanup_warning_event() {
  return sent{"controls", "app://error", k_cleanup_warning_event};
}

enum class sign_in { manager, fake, none };

// One command's world, built afresh for each case: the coordinator over the scripted runtime, the
// sign-in of the chosen kind (or none) in the context, and a recording emitter. Calls run on a
// pool of four threads; time moves only when the test says so.
class command_rig {
 public:
  explicit command_rig(sign_in kind) {
    m_context.session = m_coordinator;
    m_context.installation_id = "inst-1";
    m_context.device_name = "Desk";
    m_context.app_version = "1.2.3";
    if (kind == sign_in::manager)
      m_context.device_auth = m_manager;
    else if (kind == sign_in::fake)
      m_context.device_auth = m_fake;
  }

  command_rig(const command_rig&) = delete;
  command_rig& operator=(const command_rig&) = delete;

  ~command_rig() {
    // Every task the case left behind ends before the clock and the pool go: held clean-ups,
    // a late stop's completion, and the poll task of a pending sign-in.
    m_runtime->release_all();
    m_manager->reset();
    m_context.device_auth.reset();
    EXPECT_TRUE(quillora::testing::poll_until(10s, [&] {
      return m_coordinator.use_count() == 2 && m_manager.use_count() == 1 &&
             m_clock.sleeper_count() == 0;
    }));
  }

  // A running session, started without any event reaching the rig's emitter.
  void start_session() {
    recording_emitter elsewhere;
    // Named locals: GCC mis-destroys a braced temporary passed into an awaited coroutine.
    session::SessionSettingsInput settings;
    entitlement::EntitlementSource source{entitlement::EntitlementSourceType::account, "acct-1"};
    const auto started = quillora::testing::run_awaitable(
        m_pool.executor(),
        session::start_session(*m_coordinator, elsewhere, std::move(settings), std::move(source)),
        20s);
    ASSERT_TRUE(started.has_value());
  }

  // The manager signed in by a refresh of a stored active credential: its token is cached.
  void sign_in_by_refresh() {
    put(active_record("rc-1"));
    m_api->script_refresh({token_answer("at-1", "rc-2")});
    const auto refreshed =
        quillora::testing::run_awaitable(m_pool.executor(), m_manager->refresh(false), 20s);
    ASSERT_TRUE(refreshed.has_value());
    ASSERT_TRUE(std::holds_alternative<device_auth::SignedIn>(m_manager->snapshot().value));
  }

  // The manager's authorization pending on challenge "ch-1", started without the command.
  void begin_pending() {
    m_api->script_create({challenge()});
    const auto begun = quillora::testing::run_awaitable(
        m_pool.executor(), m_manager->begin_login("inst-1", "Desk", "windows", "1.2.3"), 20s);
    ASSERT_TRUE(begun.has_value());
    ASSERT_TRUE(std::holds_alternative<device_auth::Pending>(begun->value));
  }

  void put(const std::optional<device_auth::CredentialRecord>& record) {
    auto current = m_store->load();
    ASSERT_TRUE(current);
    ASSERT_TRUE(m_store->compare_and_swap(*current, record).value());
  }
  [[nodiscard]] std::optional<device_auth::CredentialRecord> stored() const {
    return m_store->load().value();
  }

  // Starts the named command's body; its lines are captured until `finish`.
  std::future<command_reply> start(std::string command) {
    ::testing::internal::CaptureStderr();
    const auto& request =
        m_requests.emplace_back(invoke_request{std::move(command), {}, "controls", {}});
    return quillora::testing::start_awaitable(m_pool.executor(), body(request));
  }

  struct ran {
    command_reply reply;
    std::string lines;
    std::vector<sent> events;
  };

  ran finish(std::future<command_reply>& call) {
    const bool ready = call.wait_for(20s) == std::future_status::ready;
    std::string lines = ::testing::internal::GetCapturedStderr();
    // Back into the output that the secret scan reads.
    std::fputs(lines.c_str(), stderr);
    if (!ready) {
      ADD_FAILURE() << "the command did not finish";
      std::abort();
    }
    return ran{call.get(), std::move(lines), m_emitter.events()};
  }

  ran run(std::string command) {
    auto call = start(std::move(command));
    return finish(call);
  }

  // Waits until `count` coroutines sleep on the clock, then moves it by `step`.
  void advance_when_sleeping(std::size_t count, std::chrono::steady_clock::duration step) {
    ASSERT_TRUE(
        quillora::testing::poll_until(10s, [&] { return m_clock.sleeper_count() >= count; }));
    m_clock.advance(step);
  }

  quillora::testing::io_thread_pool m_pool{4};
  runtime::manual_clock m_clock;
  std::shared_ptr<fake_session_runtime> m_runtime = std::make_shared<fake_session_runtime>();
  std::shared_ptr<session::SessionCoordinator> m_coordinator =
      session::SessionCoordinator::create(m_runtime, m_clock, m_pool.executor());
  std::shared_ptr<memory_store> m_backend = std::make_shared<memory_store>();
  std::shared_ptr<const device_auth::DeviceCredentialStore> m_store =
      std::make_shared<device_auth::DeviceCredentialStore>(
          [backend = m_backend](std::string_view service, std::string_view account) {
            return credentials::open_entry(backend, service, account);
          });
  std::shared_ptr<scripted_api> m_api = std::make_shared<scripted_api>(m_clock);
  std::shared_ptr<device_auth::DeviceAuthManager> m_manager =
      std::make_shared<device_auth::DeviceAuthManager>(m_api, m_store, m_clock);
  std::shared_ptr<quillora::testing::fake_device_session> m_fake =
      std::make_shared<quillora::testing::fake_device_session>();
  recording_emitter m_emitter;
  command_context m_context;

 private:
  boost::asio::awaitable<command_reply> body(const invoke_request& request) {
    if (request.command == "begin_auth_login")
      return begin_auth_login(request, m_context, m_emitter);
    if (request.command == "cancel_auth_login")
      return cancel_auth_login(request, m_context, m_emitter);
    return logout_device(request, m_context, m_emitter);
  }

  std::deque<invoke_request> m_requests;  // the requests outlive their bodies
};

// --- logout_device ---------------------------------------------------------------------------

enum class stop_outcome { idle, stops, fails, overruns };
enum class store_fault { none, read, write };

struct logout_case {
  const char* name;
  sign_in kind;
  stop_outcome stop;
  store_fault fault;
  command_reply reply;
  std::vector<sent> events;
  std::string lines;
  bool tombstone;  // the stored credential afterwards: a tombstone, else still the active one
  bool logout_sent;
};

// The session is stopped first in every case, also without a sign-in or with a broken store; the
// state events follow only a sign-out that succeeded, auth before session, and the warning only a
// stop that failed or overran.
TEST(LogoutDeviceTest, StopsFirstAndReportsOnlyASucceededSignOutInItsOrder) {
  const std::string warning = "[quillora:logout] signed out; session cleanup warning: ";
  const std::vector<logout_case> cases{
      {"no session",
       sign_in::manager,
       stop_outcome::idle,
       store_fault::none,
       ok(k_signed_out),
       {auth_event(k_signed_out), idle_session_event()},
       "",
       true,
       true},
      {"a session that stops",
       sign_in::manager,
       stop_outcome::stops,
       store_fault::none,
       ok(k_signed_out),
       {auth_event(k_signed_out), idle_session_event()},
       "",
       true,
       true},
      {"a stop that fails",
       sign_in::manager,
       stop_outcome::fails,
       store_fault::none,
       ok(k_signed_out),
       {auth_event(k_signed_out), idle_session_event(), cleanup_warning_event()},
       warning + "hook failed: stop_capture\n",
       true,
       true},
      {"a stop past its deadline",
       sign_in::manager,
       stop_outcome::overruns,
       store_fault::none,
       ok(k_signed_out),
       {auth_event(k_signed_out), idle_session_event(), cleanup_warning_event()},
       warning + "Session cleanup exceeded three seconds\n",
       true,
       true},
      {"the store cannot be read",
       sign_in::manager,
       stop_outcome::stops,
       store_fault::read,
       refused(
           R"({"code":"credential_store_error","message":"Couldn't access platform storage: locked",)"
           R"("recoverable":false,"source":"auth","suggestedAction":"Retry device sign-in"})"),
       {},
       "",
       false,
       false},
      {"the tombstone cannot be written",
       sign_in::manager,
       stop_outcome::fails,
       store_fault::write,
       refused(R"({"code":"credential_store_error","message":"Platform failure: )"
               R"(bus gone","recoverable":false,"source":"auth",)"
               R"("suggestedAction":"Retry device sign-in"})"),
       {},
       "",
       false,
       false},
      {"no sign-in",
       sign_in::none,
       stop_outcome::fails,
       store_fault::none,
       refused(k_unavailable),
       {},
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_rig rig(c.kind);
    if (c.kind == sign_in::manager)
      rig.sign_in_by_refresh();
    else
      rig.put(active_record("rc-1"));
    if (c.stop != stop_outcome::idle)
      rig.start_session();
    const auto calls_before = rig.m_runtime->calls().size();
    if (c.stop == stop_outcome::fails)
      rig.m_runtime->fail(runtime_op::stop_capture, hook_error("stop_capture"));
    if (c.stop == stop_outcome::overruns)
      rig.m_runtime->hold(runtime_op::stop_capture);
    if (c.fault == store_fault::read)
      rig.m_backend->fail(memory_store::operation::read,
                          credentials::credential_error::no_storage_access("locked"));
    if (c.fault == store_fault::write)
      rig.m_backend->fail(memory_store::operation::write,
                          credentials::credential_error::platform_failure("bus gone"));
    rig.m_api->script_logout({boost::json::value(boost::json::object{})});

    auto call = rig.start("logout_device");
    if (c.stop == stop_outcome::overruns) {
      // The clean-up hangs: nothing of the sign-out has happened before the deadline.
      ASSERT_TRUE(rig.m_runtime->wait_for_calls(calls_before + 1));
      rig.advance_when_sleeping(1, 2999ms);
      EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
      EXPECT_TRUE(std::holds_alternative<device_auth::SignedIn>(rig.m_manager->snapshot().value));
      EXPECT_EQ(rig.m_api->count(api_call::logout), 0u);
      rig.m_clock.advance(1ms);
    }
    const auto got = rig.finish(call);
    rig.m_backend->clear_failures();

    EXPECT_EQ(got.reply, c.reply);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.lines, c.lines);
    // Stopped in every case, whatever came after.
    EXPECT_EQ(rig.m_coordinator->snapshot(), session::SessionSnapshot{});
    if (c.stop != stop_outcome::idle) {
      const auto calls = rig.m_runtime->calls();
      ASSERT_GT(calls.size(), calls_before);
      EXPECT_EQ(calls[calls_before], "stop_capture");
    }
    const auto record = rig.stored();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, c.tombstone ? device_auth::CredentialState::tombstone
                                         : device_auth::CredentialState::active);
    EXPECT_EQ(record->device_id, "dev-1");
    EXPECT_EQ(rig.m_api->count(api_call::logout), c.logout_sent ? 1u : 0u);
    if (c.logout_sent) {
      EXPECT_TRUE(last_call(*rig.m_api, api_call::logout).secret == issued("at-1"));
    }
    if (c.kind == sign_in::manager) {
      EXPECT_EQ(device_auth::to_json(rig.m_manager->snapshot()), k_signed_out);
    }
  }
}

// A sign-out whose events cannot be sent still tries each of them, writes the warning and
// succeeds; the fake sign-in answers a state other than signed_out, which is what is sent.
TEST(LogoutDeviceTest, EventsThatCannotBeSentChangeNothingElse) {
  command_rig rig(sign_in::fake);
  rig.start_session();
  rig.m_runtime->fail(runtime_op::stop_usage, hook_error("stop_usage"));
  const device_auth::DeviceAuthState after{device_auth::Failed{"x_code", "Other command's state"}};
  rig.m_fake->set_logout_outcome(after);
  rig.m_emitter.refuse("controls window is gone");
  const auto got = rig.run("logout_device");
  EXPECT_EQ(got.reply, ok(device_auth::to_json(after)));
  EXPECT_EQ(got.events, (std::vector<sent>{auth_event(device_auth::to_json(after)),
                                           idle_session_event(), cleanup_warning_event()}));
  EXPECT_EQ(got.lines,
            "[quillora:logout] signed out; session cleanup warning: hook failed: stop_usage\n");
  EXPECT_EQ(rig.m_fake->logouts(), 1u);
}

// --- cancel_auth_login -----------------------------------------------------------------------

struct cancel_case {
  const char* name;
  sign_in kind;
  bool pending;
  std::optional<device_auth::EdgeError> cancel_failure;
  command_reply reply;
  std::vector<sent> events;
  std::size_t cancel_requests;
};

TEST(CancelAuthLoginTest, ResetsCancelsAtTheServiceAndEmitsOnlyOnSuccess) {
  const std::vector<cancel_case> cases{
      {"pending",
       sign_in::manager,
       true,
       std::nullopt,
       ok(k_signed_out),
       {auth_event(k_signed_out)},
       1},
      {"nothing pending",
       sign_in::manager,
       false,
       std::nullopt,
       ok(k_signed_out),
       {auth_event(k_signed_out)},
       0},
      {"the cancel request fails",
       sign_in::manager,
       true,
       device_auth::EdgeError::create("network_error", "Network request failed: connection reset"),
       refused(R"({"code":"network_error","message":"Network request failed: connection reset",)"
               R"("recoverable":true,"source":"auth","suggestedAction":"Retry device sign-in"})"),
       {},
       1},
      {"the cancel is answered with no JSON",
       sign_in::manager,
       true,
       device_auth::EdgeError::with_status(200, "invalid_response", "Edge response is invalid"),
       refused(R"({"code":"invalid_response","message":"Edge response is invalid",)"
               R"("recoverable":false,"source":"auth","suggestedAction":"Retry device sign-in"})"),
       {},
       1},
      {"no sign-in", sign_in::none, false, std::nullopt, refused(k_unavailable), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_rig rig(c.kind);
    if (c.pending)
      rig.begin_pending();
    if (c.cancel_failure)
      rig.m_api->script_cancel({*c.cancel_failure});
    else
      rig.m_api->script_cancel({boost::json::value(boost::json::object{})});

    const auto got = rig.run("cancel_auth_login");
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.lines, "");
    EXPECT_EQ(rig.m_api->count(api_call::cancel_challenge), c.cancel_requests);
    if (c.cancel_requests != 0) {
      const auto sent_cancel = last_call(*rig.m_api, api_call::cancel_challenge);
      EXPECT_EQ(sent_cancel.id, "ch-1");
      EXPECT_TRUE(sent_cancel.secret == issued("poll"));
    }
    // The local abandon stays whatever the service answered.
    EXPECT_EQ(device_auth::to_json(rig.m_manager->snapshot()), k_signed_out);
  }
}

// --- begin_auth_login ------------------------------------------------------------------------

struct begin_case {
  const char* name;
  sign_in kind;
  std::function<void(command_rig&)> arrange;
  command_reply reply;
  std::vector<sent> events;
  std::string lines;
  std::size_t challenges;  // create_challenge requests
};

TEST(BeginAuthLoginTest, AnswersTheSignInsStateOrItsErrorWithItsLines) {
  const std::string failed = "[quillora:auth-command] begin_auth_login failed code=";
  const std::string returned = "[quillora:auth-command] begin_auth_login returned status=";
  const std::vector<begin_case> cases{
      {"nothing stored",
       sign_in::manager,
       [](command_rig& rig) { rig.m_api->script_create({challenge()}); },
       ok(pending_json()),
       {auth_event(pending_json())},
       k_invoked_true + returned + "pending\n",
       1},
      // The mend: a desktop that shows signed in, but whose credential the service revoked,
      // signs in again rather than being told it is signed in.
      {"signed in, then revoked",
       sign_in::manager,
       [](command_rig& rig) {
         rig.sign_in_by_refresh();
         rig.m_api->script_refresh(
             {device_auth::EdgeError::with_status(401, "device_revoked", "Device was revoked")});
         rig.m_api->script_create({challenge()});
       },
       ok(pending_json()),
       {auth_event(pending_json())},
       k_invoked_true + returned + "pending\n",
       1},
      {"an active credential that still refreshes",
       sign_in::manager,
       [](command_rig& rig) {
         rig.sign_in_by_refresh();
         rig.m_api->script_refresh({token_answer("at-2", "rc-3")});
       },
       refused(R"({"code":"already_signed_in","message":"Sign out before authorizing another )"
               R"(device","recoverable":false,"source":"auth",)"
               R"("suggestedAction":"Retry device sign-in"})"),
       {},
       k_invoked_true + failed + "already_signed_in message=Sign out before authorizing another " +
           "device\n",
       0},
      {"the challenge cannot be created",
       sign_in::manager,
       [](command_rig& rig) {
         rig.m_api->script_create(
             {device_auth::EdgeError::with_status(503, "server_error", "Service unavailable")});
       },
       refused(R"({"code":"server_error","message":"Service unavailable","recoverable":false,)"
               R"("source":"auth","suggestedAction":"Retry device sign-in"})"),
       {},
       k_invoked_true + failed + "server_error message=Service unavailable\n",
       1},
      {"no sign-in",
       sign_in::none,
       [](command_rig&) {},
       refused(k_unavailable),
       {},
       "[quillora:auth-command] begin_auth_login invoked; configured=false\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_rig rig(c.kind);
    c.arrange(rig);
    const auto got = rig.run("begin_auth_login");
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(rig.m_api->count(api_call::create_challenge), c.challenges);
    if (c.challenges != 0) {
      EXPECT_EQ(last_call(*rig.m_api, api_call::create_challenge).id, "inst-1");
    }
  }
}

// The state the pages see is no answer of the command's own: a desktop shown as signed in is
// handed to the sign-in with the context's identity, the product's platform and the version.
TEST(BeginAuthLoginTest, AShownSignedInStateIsNoShortcut) {
  command_rig rig(sign_in::fake);
  rig.m_fake->set_state(device_auth::DeviceAuthState{device_auth::SignedIn{"dev-1", "Ada"}});
  const device_auth::DeviceAuthState pending{
      device_auth::Pending{"ch-9", std::string(issued("manual").expose()),
                           std::string(issued("qr-uri").expose()), k_expires_at}};
  rig.m_fake->set_login_outcome(pending);
  const auto got = rig.run("begin_auth_login");
  EXPECT_EQ(got.reply, ok(device_auth::to_json(pending)));
  EXPECT_EQ(got.events, std::vector<sent>{auth_event(device_auth::to_json(pending))});
  EXPECT_EQ(got.lines,
            k_invoked_true + std::string("[quillora:auth-command] begin_auth_login returned "
                                         "status=pending\n"));
  EXPECT_EQ(rig.m_fake->logins(), (std::vector<quillora::testing::fake_device_session::login_call>{
                                      {"inst-1", "Desk", "windows", "1.2.3"}}));
}

}  // namespace
}  // namespace quillora::commands
