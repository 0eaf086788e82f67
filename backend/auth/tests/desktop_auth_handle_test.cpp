// The desktop sign-in snapshot's JSON form, and the handle in its two forms over a runtime whose
// operations the test holds and answers: one start for concurrent commands, a failed start tried
// again, a logout after the start in progress, concurrent logouts sharing one run, and commands
// that are abandoned while they wait.

#include "backend/auth/desktop_auth_handle.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/tests/printers.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/watch.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::auth {
namespace {

using namespace std::chrono_literals;
using entitlement::AccountEntitlement;

TEST(DesktopAuthSnapshotJsonTest, WritesTheStatusFirstAndDataOnlyForVariantsWithContent) {
  struct json_case {
    DesktopAuthSnapshot snapshot;
    std::string json;
  };
  const AccountEntitlement account{
      entitlement::EntitlementSource{entitlement::EntitlementSourceType::account, "acct-1"}, "Ada",
      0, std::nullopt};
  const auto failed = DesktopAuthError::network_unavailable();
  const std::vector<json_case> cases{
      {{DesktopSignedOut{}}, R"({"status":"signedOut"})"},
      {{DesktopRevoked{}}, R"({"status":"revoked"})"},
      {{DesktopPairing{"p-1", "qr", "12345678", "2026-01-01T00:00:00Z"}},
       R"({"status":"pairing","data":{"id":"p-1","qrPayload":"qr","manualCode":"12345678",)"
       R"("expiresAt":"2026-01-01T00:00:00Z"}})"},
      {{DesktopSignedIn{account, "dev-1"}},
       R"({"status":"signedIn","data":{"account":{"source":{"type":"account","id":"acct-1"},)"
       R"("displayName":"Ada","remainingSeconds":0},"deviceId":"dev-1"}})"},
      {{DesktopAuthFailure{std::string(failed.code), std::string(failed.message)}},
       R"({"status":"failed","data":{"code":"network_unavailable",)"
       R"("message":"The server could not be reached."}})"},
      {DesktopAuthHandle::unavailable()->snapshot(),
       R"({"status":"failed","data":{"code":"desktop_auth_unavailable",)"
       R"("message":"Desktop sign-in is unavailable."}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json(c.snapshot), c.json);
}

// Closed until opened; coroutines pass it once it is open.
class gate {
 public:
  void open() { m_open.send(true); }
  boost::asio::awaitable<void> pass() {
    auto changes = m_open.subscribe();
    if (m_open.value())
      co_return;
    while (!(co_await changes.changed()).value()) {}
  }

 private:
  runtime::watch<bool>::sender m_open = runtime::watch<bool>::create(false).first;
};

// A runtime whose start and logout the test holds at a gate and answers, recording what ran.
class scripted_runtime final : public DesktopAuthRuntime {
 public:
  struct operation_script {
    std::vector<desktop_result<void>> outcomes;  // in turn; success once used up
    std::shared_ptr<gate> hold;                  // closed: the operation waits there
  };

  boost::asio::awaitable<desktop_result<void>> start() override {
    co_return co_await run("start", m_start);
  }
  DesktopAuthSnapshot snapshot() const override { return {DesktopRevoked{}}; }
  runtime::watch<DesktopAuthSnapshot>::receiver subscribe() const override { return {}; }
  boost::asio::awaitable<desktop_result<void>> create_pairing() override {
    co_return co_await run("create", m_other);
  }
  boost::asio::awaitable<desktop_result<void>> cancel_pairing() override {
    co_return co_await run("cancel", m_other);
  }
  boost::asio::awaitable<desktop_result<void>> logout() override {
    co_return co_await run("logout", m_logout);
  }
  boost::asio::awaitable<desktop_result<AccountEntitlement>> entitlements() override {
    co_return DesktopAuthError::signed_out();
  }

  void script_start(operation_script script) { set(m_start, std::move(script)); }
  void script_logout(operation_script script) { set(m_logout, std::move(script)); }

  // "start", "start done", "logout", ... in the order they happened.
  std::vector<std::string> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::size_t count(const std::string& event) const {
    const auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
  }

 private:
  void set(operation_script& slot, operation_script script) {
    std::lock_guard lock(m_mutex);
    slot = std::move(script);
  }

  boost::asio::awaitable<desktop_result<void>> run(std::string name, operation_script& script) {
    std::shared_ptr<gate> hold;
    desktop_result<void> outcome{};
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back(name);
      hold = script.hold;
      if (!script.outcomes.empty()) {
        outcome = script.outcomes.front();
        script.outcomes.erase(script.outcomes.begin());
      }
    }
    if (hold)
      co_await hold->pass();
    std::lock_guard lock(m_mutex);
    m_events.push_back(name + " done");
    co_return outcome;
  }

  mutable std::mutex m_mutex;
  operation_script m_start;           // guarded by m_mutex
  operation_script m_logout;          // guarded by m_mutex
  operation_script m_other;           // guarded by m_mutex
  std::vector<std::string> m_events;  // guarded by m_mutex
};

constexpr DesktopAuthError k_offline{"network_unavailable", "The server could not be reached.",
                                     std::uint16_t{503}};

class DesktopAuthHandleTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op), 10s);
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }
  bool wait_for_event(const std::string& event, std::size_t times = 1) {
    return quillora::testing::poll_until(
        10s, [&] { return m_runtime->count(event) >= times; }, 1ms);
  }

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<scripted_runtime> m_runtime = std::make_shared<scripted_runtime>();
  std::shared_ptr<DesktopAuthHandle> m_handle = DesktopAuthHandle::available(m_runtime);
};

TEST_F(DesktopAuthHandleTest, TheUnavailableFormAnswersEveryOperationWithItsError) {
  auto handle = DesktopAuthHandle::unavailable();
  EXPECT_FALSE(handle->is_available());
  const DesktopAuthSnapshot failed{
      DesktopAuthFailure{"desktop_auth_unavailable", "Desktop sign-in is unavailable."}};
  EXPECT_EQ(handle->snapshot(), failed);
  EXPECT_EQ(run(handle->current_snapshot()), failed);
  EXPECT_EQ(run(handle->ensure_started()).error(), DesktopAuthError::desktop_auth_unavailable());
  const auto expected = DesktopAuthHandle::unavailable_error();
  EXPECT_FALSE(expected.recoverable());
  using operation =
      boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> (DesktopAuthHandle::*)();
  for (operation op : {&DesktopAuthHandle::create_pairing, &DesktopAuthHandle::cancel_pairing,
                       &DesktopAuthHandle::logout}) {
    auto out = run(((*handle).*op)());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), expected);
  }
}

TEST_F(DesktopAuthHandleTest, ConcurrentCommandsShareOneStart) {
  auto hold = std::make_shared<gate>();
  m_runtime->script_start({{}, hold});
  std::vector<std::future<desktop_result<DesktopAuthSnapshot>>> pairings;
  for (int i = 0; i < 3; ++i)
    pairings.push_back(start(m_handle->create_pairing()));
  auto state = start(m_handle->current_snapshot());
  ASSERT_TRUE(wait_for_event("start"));
  EXPECT_EQ(state.wait_for(50ms), std::future_status::timeout);
  hold->open();
  for (auto& p : pairings)
    EXPECT_EQ(p.get(), DesktopAuthSnapshot{DesktopRevoked{}});
  EXPECT_EQ(state.get(), DesktopAuthSnapshot{DesktopRevoked{}});
  EXPECT_EQ(m_runtime->count("start"), 1u);
  EXPECT_EQ(m_runtime->count("create"), 3u);
  // Started: no start again, and no wait.
  EXPECT_TRUE(run(m_handle->ensure_started()));
  EXPECT_EQ(m_runtime->count("start"), 1u);
}

TEST_F(DesktopAuthHandleTest, AFailedStartIsTriedAgainByTheNextCommand) {
  m_runtime->script_start({{k_offline}, nullptr});
  const auto first = run(m_handle->create_pairing());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), k_offline);
  EXPECT_EQ(m_runtime->count("create"), 0u);
  // The state command answers the snapshot as the failed start left it.
  EXPECT_EQ(run(m_handle->current_snapshot()), DesktopAuthSnapshot{DesktopRevoked{}});
  EXPECT_EQ(m_runtime->count("start"), 2u);
  EXPECT_TRUE(run(m_handle->cancel_pairing()));
  EXPECT_EQ(m_runtime->count("start"), 2u);
}

TEST_F(DesktopAuthHandleTest, ALogoutWaitsForTheStartInProgressWhateverItsOutcome) {
  for (const bool start_fails : {false, true}) {
    SCOPED_TRACE(start_fails);
    m_runtime = std::make_shared<scripted_runtime>();
    m_handle = DesktopAuthHandle::available(m_runtime);
    auto hold = std::make_shared<gate>();
    m_runtime->script_start({start_fails ? std::vector<desktop_result<void>>{k_offline}
                                         : std::vector<desktop_result<void>>{},
                             hold});
    auto state = start(m_handle->current_snapshot());
    ASSERT_TRUE(wait_for_event("start"));
    auto logout = start(m_handle->logout());
    EXPECT_EQ(logout.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(m_runtime->count("logout"), 0u);
    hold->open();
    EXPECT_EQ(logout.get(), DesktopAuthSnapshot{DesktopRevoked{}});
    (void)state.get();
    EXPECT_EQ(m_runtime->events(),
              (std::vector<std::string>{"start", "start done", "logout", "logout done"}));
    // A successful logout marks the handle started: no start follows it.
    (void)run(m_handle->current_snapshot());
    EXPECT_EQ(m_runtime->count("start"), 1u);
  }
}

TEST_F(DesktopAuthHandleTest, ConcurrentLogoutsShareOneRunAndCommandsWaitForIt) {
  auto hold = std::make_shared<gate>();
  m_runtime->script_logout({{k_offline}, hold});
  auto first = start(m_handle->logout());
  ASSERT_TRUE(wait_for_event("logout"));
  auto second = start(m_handle->logout());
  auto pairing = start(m_handle->create_pairing());
  EXPECT_EQ(pairing.wait_for(50ms), std::future_status::timeout);
  hold->open();
  EXPECT_EQ(first.get().error(), k_offline);
  EXPECT_EQ(second.get().error(), k_offline);
  // The command that joined the failed logout answers its error and runs nothing of its own.
  EXPECT_EQ(pairing.get().error(), k_offline);
  EXPECT_EQ(m_runtime->count("logout"), 1u);
  EXPECT_EQ(m_runtime->count("create"), 0u);
  EXPECT_EQ(m_runtime->count("start"), 0u);

  // A failed logout leaves the handle as it stood (not started): the next command starts.
  EXPECT_TRUE(run(m_handle->create_pairing()));
  EXPECT_EQ(m_runtime->count("start"), 1u);
  EXPECT_EQ(m_runtime->count("create"), 1u);
}

TEST_F(DesktopAuthHandleTest, ACommandDuringASuccessfulLogoutGoesOnAfterIt) {
  auto hold = std::make_shared<gate>();
  m_runtime->script_logout({{}, hold});
  auto logout = start(m_handle->logout());
  ASSERT_TRUE(wait_for_event("logout"));
  auto pairing = start(m_handle->create_pairing());
  EXPECT_EQ(pairing.wait_for(50ms), std::future_status::timeout);
  hold->open();
  EXPECT_TRUE(logout.get());
  EXPECT_TRUE(pairing.get());
  EXPECT_EQ(m_runtime->events(),
            (std::vector<std::string>{"logout", "logout done", "create", "create done"}));
}

// An abandoned command ends only its own wait: the start runs to its end and fills the slot for
// the others, and marks the handle started.
TEST_F(DesktopAuthHandleTest, AnAbandonedCommandLeavesItsStartRunning) {
  auto hold = std::make_shared<gate>();
  m_runtime->script_start({{}, hold});
  auto abandoned = runtime::spawn(m_pool.executor(), m_handle->current_snapshot());
  ASSERT_TRUE(wait_for_event("start"));
  auto waiting = start(m_handle->ensure_started());
  abandoned.abort();
  auto join = [&abandoned]() -> boost::asio::awaitable<bool> {
    co_return (co_await abandoned.join()).cancelled();
  };
  EXPECT_TRUE(run(join()));
  EXPECT_EQ(m_runtime->count("start done"), 0u);
  hold->open();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(wait_for_event("start done"));
  EXPECT_TRUE(run(m_handle->ensure_started()));
  EXPECT_EQ(m_runtime->count("start"), 1u);
}

}  // namespace
}  // namespace quillora::auth
