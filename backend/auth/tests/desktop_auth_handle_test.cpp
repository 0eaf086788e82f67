// The desktop sign-in snapshot's JSON form, and the handle in its two forms.

#include "backend/auth/desktop_auth_handle.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/io_thread_pool.hpp"

namespace quillora::auth {
namespace {

using entitlement::AccountEntitlement;

TEST(DesktopAuthSnapshotJsonTest, WritesTheStatusFirstAndDataOnlyForVariantsWithContent) {
  struct json_case {
    DesktopAuthSnapshot snapshot;
    std::string json;
  };
  const AccountEntitlement account{
      entitlement::EntitlementSource{entitlement::EntitlementSourceType::account, "acct-1"}, "Ada",
      3600, std::nullopt};
  const std::vector<json_case> cases{
      {{DesktopSignedOut{}}, R"({"status":"signedOut"})"},
      {{DesktopRevoked{}}, R"({"status":"revoked"})"},
      {{DesktopPairing{"p-1", "qr", "1234-5678", "2026-01-01T00:00:00Z"}},
       R"({"status":"pairing","data":{"id":"p-1","qrPayload":"qr","manualCode":"1234-5678",)"
       R"("expiresAt":"2026-01-01T00:00:00Z"}})"},
      {{DesktopSignedIn{account, "dev-1"}},
       R"({"status":"signedIn","data":{"account":{"source":{"type":"account","id":"acct-1"},)"
       R"("displayName":"Ada","remainingSeconds":3600},"deviceId":"dev-1"}})"},
      {{DesktopAuthFailure{"network_error", "Offline"}},
       R"({"status":"failed","data":{"code":"network_error","message":"Offline"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json(c.snapshot), c.json);
}

// A runtime whose start fails as often as the test says, counting its calls.
class scripted_runtime final : public DesktopAuthRuntime {
 public:
  explicit scripted_runtime(int failing_starts) : m_failing_starts(failing_starts) {}

  boost::asio::awaitable<desktop_result<void>> start() override {
    std::unique_lock lock(m_mutex);
    ++m_starts;
    if (m_failing_starts > 0) {
      --m_failing_starts;
      co_return DesktopAuthError{"network_error", "Offline", std::uint16_t{503}};
    }
    co_return desktop_result<void>{};
  }
  DesktopAuthSnapshot snapshot() const override { return {DesktopRevoked{}}; }
  boost::asio::awaitable<desktop_result<void>> create_pairing() override {
    co_return desktop_result<void>{};
  }
  boost::asio::awaitable<desktop_result<void>> cancel_pairing() override {
    co_return desktop_result<void>{};
  }
  boost::asio::awaitable<desktop_result<void>> logout() override {
    co_return desktop_result<void>{};
  }
  int starts() const {
    std::lock_guard lock(m_mutex);
    return m_starts;
  }

 private:
  mutable std::mutex m_mutex;
  int m_failing_starts;  // guarded by m_mutex
  int m_starts = 0;      // guarded by m_mutex
};

TEST(DesktopAuthHandleTest, TheUnavailableFormAnswersEveryOperationWithItsError) {
  quillora::testing::io_thread_pool pool{1};
  auto handle = DesktopAuthHandle::unavailable();
  EXPECT_FALSE(handle->is_available());
  const DesktopAuthSnapshot failed{
      DesktopAuthFailure{"desktop_auth_unavailable", "Desktop sign-in is unavailable."}};
  EXPECT_EQ(handle->snapshot(), failed);
  EXPECT_EQ(quillora::testing::run_awaitable(pool.executor(), handle->current_snapshot()), failed);
  const auto expected = DesktopAuthHandle::unavailable_error();
  EXPECT_FALSE(expected.recoverable());
  using operation =
      boost::asio::awaitable<desktop_result<DesktopAuthSnapshot>> (DesktopAuthHandle::*)();
  for (operation op : {&DesktopAuthHandle::create_pairing, &DesktopAuthHandle::cancel_pairing,
                       &DesktopAuthHandle::logout}) {
    auto out = quillora::testing::run_awaitable(pool.executor(), ((*handle).*op)());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), expected);
  }
}

TEST(DesktopAuthHandleTest, AFailedStartIsTriedAgainAndASuccessfulOneNever) {
  quillora::testing::io_thread_pool pool{1};
  auto runtime = std::make_shared<scripted_runtime>(1);
  auto handle = DesktopAuthHandle::available(runtime);
  auto first = quillora::testing::run_awaitable(pool.executor(), handle->create_pairing());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "network_error");
  auto second = quillora::testing::run_awaitable(pool.executor(), handle->create_pairing());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, DesktopAuthSnapshot{DesktopRevoked{}});
  (void)quillora::testing::run_awaitable(pool.executor(), handle->current_snapshot());
  EXPECT_EQ(runtime->starts(), 2);
}

}  // namespace
}  // namespace quillora::auth
