// The program's device sign-in as start-up wires it: which functions URLs give a manager and which
// a kept error, the auth bridge's look at the stored credential, and the manager and that look
// sharing one store, against the fake hosted functions over http on 127.0.0.1.

#include "backend/app_shell/device_sign_in.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/device_auth/credential_record.hpp"
#include "backend/device_auth/credentials.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/io_thread_pool.hpp"

namespace quillora::app_shell {
namespace {

using device_auth::CredentialRecord;
using device_auth::CredentialState;
using testing_support::fake_environment;

// The fixture gives its tests one in-memory store and reaches it three ways: through the program's
// own wiring in m_sign_in, through raw text put in by the helpers, and through a separate reader
// in stored(). A test can therefore compare what the manager wrote with what the bridge's check
// sees.
class DeviceSignInTest : public ::testing::Test {
 protected:
  // The lambda holds its own shared_ptr to the store, so each copy of the opener keeps the store
  // alive and reaches the same entries.
  credentials::entry_opener opener() const {
    return [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
  }

  // The state as the program builds it, with the device sign-in of `make_device_sign_in` over the
  // test's store; every other service left out.
  std::shared_ptr<AppState> build(const fake_environment& env) {
    app_state_inputs inputs;
    inputs.env = env.getter();
    inputs.open_credential = opener();
    inputs.executor = m_pool.executor();
    // Taking the builder from m_sign_in, and not from a second make_device_sign_in, ties the
    // manager in the state to the same wiring whose stored_credential the tests ask.
    inputs.builders.device_auth = m_sign_in.build;
    return make_app_state(std::move(inputs));
  }

  // The text goes in unchecked, so a test can also plant an entry that is no valid record.
  void store_text(const std::string& text) {
    m_store->put_raw(device_auth::k_device_credential_service,
                     device_auth::k_device_credential_account, text);
  }

  // The record passes through the program's own writer, so the entry has the form that the program
  // writes itself.
  void store_record(const CredentialRecord& record) {
    store_text(std::string(device_auth::write_credential_record(record).value().expose()));
  }

  // The entry is read back through a new DeviceCredentialStore, so the result shows what the store
  // holds and not what a manager remembers. An empty optional means there is no record.
  [[nodiscard]] std::optional<CredentialRecord> stored() const {
    return device_auth::DeviceCredentialStore(opener()).load().value();
  }

  // Declared first, the pool is destroyed last, after the wiring and the store.
  quillora::testing::io_thread_pool m_pool{2};
  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  // This must stay below m_store: members are initialised in declaration order, and opener()
  // copies m_store. Placed above it, the wiring would copy a pointer that does not exist yet.
  device_sign_in_wiring m_sign_in = make_device_sign_in(opener());
};

TEST_F(DeviceSignInTest, BuildsTheManagerForHttpsAndTheThreeLocalHostsAndKeepsTheRefusal) {
  struct url_case {
    const char* url;
    std::optional<std::string> refused;  // the code kept as device_auth_error
  };
  const std::vector<url_case> cases{
      {"https://functions.example.test/functions/v1/device-auth", std::nullopt},
      {"http://localhost:8080/functions/v1/device-auth", std::nullopt},
      {"http://127.0.0.1:8080/functions/v1/device-auth", std::nullopt},
      {"http://[::1]:8080/functions/v1/device-auth", std::nullopt},
      // The program's local-host rule takes all of 127.0.0.0/8; the edge client only these three.
      {"http://127.0.0.2:8080/functions/v1/device-auth", "invalid_edge_url"},
      {"http://functions.example.test/functions/v1/device-auth", "invalid_edge_url"},
      {"ftp://functions.example.test/functions/v1/device-auth", "invalid_edge_url"},
      {"no URL at all", "invalid_configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ::testing::internal::CaptureStderr();
    const auto state = build({{"SUPABASE_FUNCTIONS_URL", c.url}});
    // The capture has to end before the first ASSERT. A fatal failure would otherwise leave it
    // open, and googletest allows only one stderr capture at a time.
    const auto written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "") << "building the state writes no line";
    if (c.refused) {
      // A refusal does not stop the build: the state still exists, with a null manager both here
      // and in the runtime's parts, and the error beside it says why.
      EXPECT_EQ(state->device_auth, nullptr);
      ASSERT_TRUE(state->device_auth_error);
      EXPECT_EQ(state->device_auth_error->code, *c.refused);
      EXPECT_FALSE(state->device_auth_error->status);
      EXPECT_EQ(state->runtime->parts().device_auth, nullptr);
    } else {
      ASSERT_NE(state->device_auth, nullptr);
      EXPECT_FALSE(state->device_auth_error);
      // The pointers are compared, not the contents: the state and the runtime must share one
      // manager, or a sign-in through one would not show in the other.
      EXPECT_EQ(state->runtime->parts().device_auth, state->device_auth);
      EXPECT_EQ(device_auth::to_json(state->device_auth->snapshot()), R"({"status":"signed_out"})");
    }
  }
  // Building read and wrote nothing of the device credential's entry.
  EXPECT_FALSE(m_store->contains(device_auth::k_device_credential_service,
                                 device_auth::k_device_credential_account));
}

// The check is called directly, with no state built. It answers with a plain bool, so a missing,
// unusable or unreadable entry all come out as false.
TEST_F(DeviceSignInTest, TheBridgeRefreshesOnlyForAStoredActiveRecord) {
  struct stored_case {
    const char* name;
    std::optional<std::string> text;  // none: no entry
    bool store_fails = false;
    bool active;
  };
  const std::string active =
      R"({"version":1,"device_id":"dev-1","refresh_credential":"rc-1","state":"active"})";
  const std::vector<stored_case> cases{
      {"no entry", std::nullopt, false, false},
      {"active", active, false, true},
      {"active, as an older writer left it (no state)",
       R"({"version":1,"device_id":"dev-1","refresh_credential":"rc-1"})", false, true},
      {"tombstone",
       R"({"version":1,"device_id":"dev-1","refresh_credential":"","state":"tombstone"})", false,
       false},
      {"another version", R"({"version":2,"device_id":"dev-1","refresh_credential":"rc-1"})", false,
       false},
      {"not a record", "[1,\"dev-1\",\"rc-1\"]", false, false},
      {"the store cannot be read", active, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures are cleared before the entry is removed, so nothing set up by an earlier row
    // reaches this one. The result of the removal is ignored because there may be no entry, as in
    // the first row.
    m_store->clear_failures();
    (void)m_store->remove(device_auth::k_device_credential_service,
                          device_auth::k_device_credential_account);
    if (c.text)
      store_text(*c.text);
    // The active text is stored first and only reads are made to fail, so the last row differs
    // from the "active" row in nothing but the failure.
    if (c.store_fails)
      m_store->fail(credentials::memory_store::operation::read,
                    credentials::credential_error::no_storage_access("the keyring is locked"));
    EXPECT_EQ(m_sign_in.stored_credential(), c.active);
  }
}

// The manager refreshes with the credential the bridge's check found, and stores the rotated one
// where the check looks next; a credential the service no longer knows becomes a tombstone there.
TEST_F(DeviceSignInTest, TheManagerAndTheBridgeShareOneStore) {
  quillora::testing::fake_hosted_functions functions;
  const auto state = build({{"SUPABASE_FUNCTIONS_URL", functions.base_url()}});
  ASSERT_NE(state->device_auth, nullptr);

  {
    SCOPED_TRACE("rotated");
    // The record is stored after the state was built, so the refresh can succeed only if the
    // manager reads the store when it is asked.
    store_record(
        {1, "dev-known", credentials::secret_string("rc-stored"), CredentialState::active});
    ASSERT_TRUE(m_sign_in.stored_credential());
    quillora::testing::relay_response rotated;
    rotated.headers = {{"Content-Type", "application/json"}};
    rotated.body =
        R"({"access_token":"at-rotated","device_id":"dev-known","refresh_credential":"rc-rotated"})";
    // The scripted answer carries a new refresh credential, rc-rotated, which must replace
    // rc-stored in the entry.
    functions.script("POST", "refresh", rotated);
    const auto refreshed =
        quillora::testing::run_awaitable(m_pool.executor(), state->device_auth->refresh());
    ASSERT_TRUE(refreshed);
    // This is fatal on failure because request(0) below needs a recorded request.
    ASSERT_EQ(functions.request_count(), 1u);
    const auto request = functions.request(0);
    EXPECT_EQ(request.target, "/functions/v1/device-auth/refresh");
    EXPECT_NE(request.body.find(R"("refresh_credential":"rc-stored")"), std::string::npos);
    // An empty optional compares unequal to a record, so a missing entry fails the check instead
    // of being dereferenced.
    EXPECT_TRUE(stored() ==
                (CredentialRecord{1, "dev-known", credentials::secret_string("rc-rotated"),
                                  CredentialState::active}))
        << "the rotated credential is not what the store holds";
    EXPECT_TRUE(m_sign_in.stored_credential());
    EXPECT_EQ(device_auth::status_text(state->device_auth->snapshot()), "signed_in");
  }
  {
    SCOPED_TRACE("revoked");
    // A fresh state, whose manager holds no token: the state machine knows no such device.
    const auto again = build({{"SUPABASE_FUNCTIONS_URL", functions.base_url()}});
    // This replaces the rotated dev-known record left by the block above. No answer is scripted
    // this time, so the fake service decides for itself.
    store_record(
        {1, "dev-unknown", credentials::secret_string("rc-unknown"), CredentialState::active});
    (void)quillora::testing::run_awaitable(m_pool.executor(), again->device_auth->refresh());
    // The outcome is judged by the entry, not by the ignored result of the refresh. The entry must
    // still be there: the tombstone keeps the device id, yet the bridge's check reports no
    // credential.
    const auto left = stored();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->state, CredentialState::tombstone);
    EXPECT_EQ(left->device_id, "dev-unknown");
    EXPECT_FALSE(m_sign_in.stored_credential());
    EXPECT_EQ(device_auth::status_text(again->device_auth->snapshot()), "signed_out");
  }
}

}  // namespace
}  // namespace quillora::app_shell
