// The application state built from environments: which services start-up builds, which reasons
// it keeps, and what the rest of the state holds at start.

#include "backend/app_shell/app_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/app_shell/device_identity.hpp"
#include "backend/app_shell/endpoint_config.hpp"
#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_usage.hpp"
#include "testing/io_thread_pool.hpp"

namespace quillora::app_shell {
namespace {

using device_auth::EdgeError;
using testing_support::fake_environment;

// The commands succeed without keeping any state; entitlements() alone fails, with signed_out.
// That is enough here, since the cases ask whether a runtime was built and send it no command
// themselves.
class stub_desktop_runtime final : public auth::DesktopAuthRuntime {
 public:
  boost::asio::awaitable<auth::desktop_result<void>> start() override {
    co_return auth::desktop_result<void>{};
  }
  auth::DesktopAuthSnapshot snapshot() const override { return {}; }
  runtime::watch<auth::DesktopAuthSnapshot>::receiver subscribe() const override { return {}; }
  boost::asio::awaitable<auth::desktop_result<void>> create_pairing() override {
    co_return auth::desktop_result<void>{};
  }
  boost::asio::awaitable<auth::desktop_result<void>> cancel_pairing() override {
    co_return auth::desktop_result<void>{};
  }
  boost::asio::awaitable<auth::desktop_result<void>> logout() override {
    co_return auth::desktop_result<void>{};
  }
  boost::asio::awaitable<auth::desktop_result<entitlement::AccountEntitlement>> entitlements()
      override {
    co_return auth::DesktopAuthError::signed_out();
  }
};

class stub_relay_backend final : public tts::TtsBackend {
 public:
  boost::asio::awaitable<tts::tts_result<tts::TtsClip>> synthesize(
      const tts::TtsRequest& request) override {
    co_return tts::TtsClip{request.id, "wav", {}};
  }
  boost::asio::awaitable<void> cancel() override { co_return; }
};

// What a case makes the builders do beyond the URL rules.
struct builder_script {
  bool usage_client_fails = false;
  // Shows up as a null runtime, not as an error: the desktop builder's return type has no room for
  // a reason.
  bool desktop_key_fails = false;
  bool relay_tts_fails = false;
};

const EdgeError k_edge_refused{"invalid_edge_url", "Edge URL must use HTTPS", std::nullopt};
const EdgeError k_usage_refused{"invalid_configuration", "Usage endpoint must use HTTPS",
                                std::nullopt};

// Records the URLs each builder was called with.
struct builder_calls {
  // One entry per call, refused calls included. The cases compare whole lists, so an unwanted
  // second call fails them too.
  std::vector<std::string> device_auth;
  std::vector<std::string> usage;
  std::vector<std::string> desktop_auth;
  std::vector<std::string> relay_tts;
};

// The builders copy `script` but refer to `calls`, so `calls` must outlive them and whatever keeps
// them. The copy matters because build() takes its script by reference, often from a default
// argument that is gone after the call.
app_state_builders scripted_builders(const builder_script& script, builder_calls& calls) {
  app_state_builders b;
  b.device_auth = [&calls](const std::string& url) -> edge_result_device {
    calls.device_auth.push_back(url);
    // The edge client's rule, as far as these cases need it: plain http only for a local host.
    if (url.starts_with("http://") && !url.starts_with("http://localhost"))
      return k_edge_refused;
    return std::make_shared<quillora::testing::fake_device_session>();
  };
  b.usage = [&calls, script](
                const std::string& url,
                std::shared_ptr<device_auth::device_session> device) -> edge_result_usage {
    calls.usage.push_back(url);
    // Usage is to be built on top of a device session, never without one. EXPECT rather than
    // ASSERT: this lambda returns a value, and ASSERT works in functions that return void.
    EXPECT_NE(device, nullptr);
    if (script.usage_client_fails)
      return k_usage_refused;
    return std::make_shared<quillora::testing::fake_usage>();
  };
  b.desktop_auth = [&calls, script](
                       const std::string& url,
                       const std::string&) -> std::shared_ptr<auth::DesktopAuthRuntime> {
    calls.desktop_auth.push_back(url);
    if (script.desktop_key_fails)
      return nullptr;
    return std::make_shared<stub_desktop_runtime>();
  };
  // The proof function is dropped; tts_proof_provider has a test of its own at the end.
  b.relay_tts = [&calls, script](const std::string& url, tts_proof_fn)
      -> boost::system::result<std::shared_ptr<tts::TtsBackend>, error::AppError> {
    calls.relay_tts.push_back(url);
    if (script.relay_tts_fails)
      return error::AppError::create("tts_invalid_endpoint", "tts", "bad endpoint", false);
    return std::make_shared<stub_relay_backend>();
  };
  return b;
}

// GoogleTest makes a new fixture for each case, so a case starts with an empty store and no
// recorded calls. Several build() calls inside one case share both: a later state finds what an
// earlier one stored, and the lists go on growing until the case clears them.
class AppStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> build(const fake_environment& env, const builder_script& script = {}) {
    app_state_inputs inputs;
    inputs.env = env.getter();
    inputs.open_credential = [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
    inputs.executor = m_pool.executor();
    inputs.clock = m_clock;
    inputs.builders = scripted_builders(script, m_calls);
    return make_app_state(std::move(inputs));
  }

  quillora::testing::io_thread_pool m_pool{2};
  // No case here advances this clock, so nothing in the state that sleeps on it wakes up by
  // itself.
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  builder_calls m_calls;
};

// The table shows how the services lean on each other. Device sign-in needs the functions URL;
// usage needs that session and a relay URL; relay speech needs usage in turn. Desktop pairing
// depends on the relay URL and its key, so it survives both cases of a bad functions URL. A
// refused usage client therefore costs two services, a refused relay speech builder just one.
TEST_F(AppStateTest, EachConfigurationGapSwitchesOffExactlyItsServices) {
  struct gap_case {
    const char* name;
    fake_environment env;
    builder_script script;
    bool desktop_pairing;
    bool device_auth;
    // Empty both when device_auth was built and when there was no URL to try; an error is kept
    // when the builder refused. The white-space case is the one with neither a service nor a
    // reason.
    std::optional<EdgeError> device_auth_error;
    bool usage;
    std::optional<EdgeError> usage_error;
    bool relay_tts;
  };
  // Kept when usage was not attempted for want of something it needs; a client that was tried and
  // refused leaves its own error, k_usage_refused.
  const EdgeError required = usage_configuration_required();
  // "  //" loses its blanks and then its trailing slashes, which leaves nothing: no pairing, no
  // usage, no relay speech. A path, or plain http to a remote host, stops pairing alone, because
  // the other services accept such a relay URL.
  const std::vector<gap_case> cases{
      {"no variables: built-in defaults",
       {},
       {},
       true,
       true,
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"white-space functions URL",
       {{"SUPABASE_FUNCTIONS_URL", " \t "}},
       {},
       true,
       false,
       std::nullopt,
       false,
       required,
       false},
      {"functions URL refused by the edge client",
       {{"SUPABASE_FUNCTIONS_URL", "http://functions.example.com/functions/v1/device-auth"}},
       {},
       true,
       false,
       k_edge_refused,
       false,
       required,
       false},
      {"usage client cannot be built",
       {},
       {.usage_client_fails = true},
       true,
       true,
       std::nullopt,
       false,
       k_usage_refused,
       false},
      {"relay URL empty after normalising",
       {{"RTT_SERVER_URL", "  //"}},
       {},
       false,
       true,
       std::nullopt,
       false,
       required,
       false},
      {"relay URL with a path",
       {{"RTT_SERVER_URL", "https://relay.example.com/api"}},
       {},
       false,
       true,
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"plain http relay of a remote host",
       {{"RTT_SERVER_URL", "http://relay.example.com"}},
       {},
       false,
       true,
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"installation key fails",
       {},
       {.desktop_key_fails = true},
       false,
       true,
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"relay rejects its text-to-speech endpoint",
       {},
       {.relay_tts_fails = true},
       true,
       true,
       std::nullopt,
       true,
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = build(c.env, c.script);
    // desktop_auth is an object even when pairing is off, so it is asked rather than compared with
    // null as the other two are.
    EXPECT_EQ(state->desktop_auth->is_available(), c.desktop_pairing);
    EXPECT_EQ(state->device_auth != nullptr, c.device_auth);
    EXPECT_EQ(state->device_auth_error, c.device_auth_error);
    EXPECT_EQ(state->usage != nullptr, c.usage);
    EXPECT_EQ(state->usage_error, c.usage_error);
    EXPECT_EQ(state->relay_tts, c.relay_tts);
    // Whatever is missing, the rest of start-up happened.
    EXPECT_NE(state->session, nullptr);
    EXPECT_NE(state->tts, nullptr);
    EXPECT_NE(state->lease_manager, nullptr);
    EXPECT_FALSE(state->installation_id.empty());
  }
}

TEST_F(AppStateTest, BuildersGetTheNormalisedUrlsAndOnlyWhenAllowed) {
  // The first value loses its outer blanks and then the final slash, the second its three slashes.
  const auto state =
      build({{"SUPABASE_FUNCTIONS_URL", "  https://f.example.com/functions/v1/device-auth/ "},
             {"RTT_SERVER_URL", "https://relay.example.com///"}});
  EXPECT_EQ(m_calls.device_auth,
            std::vector<std::string>{"https://f.example.com/functions/v1/device-auth"});
  // Usage gets the functions URL like device sign-in, and relay speech gets the relay URL like
  // pairing. Equal lists also prove one call each.
  EXPECT_EQ(m_calls.usage, m_calls.device_auth);
  EXPECT_EQ(m_calls.desktop_auth, std::vector<std::string>{"https://relay.example.com"});
  EXPECT_EQ(m_calls.relay_tts, m_calls.desktop_auth);

  // A white-space functions URL asks neither sign-in nor usage nor the relay's speech.
  m_calls = {};
  (void)build({{"SUPABASE_FUNCTIONS_URL", " "}});
  EXPECT_TRUE(m_calls.device_auth.empty());
  EXPECT_TRUE(m_calls.usage.empty());
  EXPECT_TRUE(m_calls.relay_tts.empty());
  // RTT_SERVER_URL is unset in this build, so pairing runs on the built-in relay, which the
  // functions URL does not affect.
  EXPECT_EQ(m_calls.desktop_auth.size(), 1u);
}

TEST_F(AppStateTest, RuntimeAndStateShareTheSameManagers) {
  const auto state = build({{"RTT_SERVER_URL", "https://relay.example.com/with/path"}});
  const auto& parts = state->runtime->parts();
  // Shared pointers compare by address, so a second manager with equal contents would fail here.
  EXPECT_EQ(parts.usage, state->usage);
  EXPECT_EQ(parts.device_auth, state->device_auth);
  EXPECT_EQ(parts.tts, state->tts);
  EXPECT_EQ(parts.lease, state->lease_manager);
  EXPECT_FALSE(state->lease_manager->has_backend());
  // Present although the desktop-API check refused it.
  EXPECT_EQ(parts.relay_url, std::optional<std::string>("https://relay.example.com/with/path"));
}

TEST_F(AppStateTest, StartsWithBothOverlayFlagsEmptyRoutesAndNoShutdown) {
  const auto state = build({{"COMPUTERNAME", "  desk\t\ttop  "}});
  // The inner parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(quillora::testing::run_awaitable(m_pool.executor(), state->overlay->snapshot()),
            (page_protocol::OverlayState{true, true}));
  EXPECT_TRUE(state->tts_routes.routes.empty());
  // ASSERT, because the next line reads through the pointer: the holder exists from the start, its
  // source does not.
  ASSERT_NE(state->synthetic_capture, nullptr);
  EXPECT_EQ(state->synthetic_capture->source, nullptr);
  EXPECT_FALSE(state->shutting_down.load());
  EXPECT_EQ(state->device_name, "desk top");
  EXPECT_EQ(state->session->snapshot().phase, session::SessionPhase::idle);
  const auto status = quillora::testing::run_awaitable(m_pool.executor(), state->tts->status());
  EXPECT_EQ(status, tts::TtsStatus{});
}

TEST_F(AppStateTest, KeepsTheStoredInstallationIdentifier) {
  const auto first = build({});
  EXPECT_TRUE(is_uuid_text(first->installation_id));
  EXPECT_EQ(build({})->installation_id, first->installation_id);
}

TEST(TtsProofProviderTest, MapsAMissingProofWithTheUsageMapping) {
  auto usage = std::make_shared<quillora::testing::fake_usage>();
  // A new fake is in no active phase, and the phase check wins over the missing proof. The two
  // errors differ in their message alone; code, source and advice are the same.
  auto inactive = tts_proof_provider(usage);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error(), error::AppError::create("proof_unavailable", "usage",
                                                      "TTS requires an active usage lease", false,
                                                      "Sign in and start a new session"));
  usage::UsageSnapshot active;
  active.phase = usage::UsagePhase::active;
  usage->publish(active);
  auto missing = tts_proof_provider(usage);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            error::AppError::create("proof_unavailable", "usage", "TTS proof is unavailable", false,
                                    "Sign in and start a new session"));
  usage->set_tts_proof("tts-proof-secret");
  auto proof = tts_proof_provider(usage);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->expose(), "tts-proof-secret");
}

}  // namespace
}  // namespace quillora::app_shell
