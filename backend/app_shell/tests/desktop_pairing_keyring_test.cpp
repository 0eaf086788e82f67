// Desktop pairing end to end, as the program wires it: the state from make_app_state with the
// builder of make_desktop_pairing on the real keyring (run under testing/scripts/with-keyring.sh),
// the command table over the headless shell, against the fake desktop API over TLS with a
// certificate made at test time, in virtual time. The fake verifies every signature.

#include "backend/app_shell/desktop_pairing.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "backend/app_shell/app_command_context.hpp"
#include "backend/app_shell/app_state.hpp"
#include "backend/auth/desktop_auth_manager.hpp"
#include "backend/auth/secret_store.hpp"
#include "backend/commands/app_commands.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/credentials/credential_access.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/fake_desktop_api.hpp"
#include "testing/headless_shell.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/secret_list.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;

// One run of the program's state: the state, its command table and the shell it answers through.
struct program {
  std::shared_ptr<quillora::testing::headless_shell> shell =
      std::make_shared<quillora::testing::headless_shell>();
  std::shared_ptr<AppState> state;
  std::optional<commands::command_dispatcher> dispatcher;
};

class DesktopPairingKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case starts with nothing of desktop pairing in the keyring.
    const auto store = auth::make_secret_store();
    ASSERT_TRUE(store->remove(auth::k_installation_key_account));
    ASSERT_TRUE(store->remove(auth::k_refresh_token_account));
    quillora::testing::desktop_api_settings settings;
    settings.now = [clock = m_clock] {
      return clock->system_now();
    };
    m_fake.set_settings(std::move(settings));
  }

  // The state as start-up builds it, with RTT_SERVER_URL at the fake (or `relay_url`).
  std::unique_ptr<program> start_program(std::optional<std::string> relay_url = std::nullopt) {
    auto p = std::make_unique<program>();
    app_state_inputs inputs;
    inputs.env = [relay = relay_url.value_or(m_fake.origin())](
                     std::string_view name) -> std::optional<std::string> {
      if (name == "RTT_SERVER_URL")
        return relay;
      if (name == "HOSTNAME")
        return std::string("End To End Desktop");
      return std::nullopt;
    };
    inputs.open_credential = credentials::entry_opener(credentials::credential_entry);
    inputs.executor = m_pool.executor();
    inputs.clock = m_clock;
    inputs.microphone = []() -> std::unique_ptr<audio_engine::CaptureSource> {
      ADD_FAILURE() << "no case opens the microphone";
      return nullptr;
    };
    inputs.system_audio = []() -> std::unique_ptr<system_audio::SystemAudioBackend> {
      ADD_FAILURE() << "no case opens system audio";
      return nullptr;
    };
    auth::desktop_api_client_options client;
    client.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    inputs.builders.desktop_auth = make_desktop_pairing(
        credentials::entry_opener(credentials::credential_entry), *m_clock, client);
    p->state = make_app_state(std::move(inputs));
    p->dispatcher.emplace(m_pool.executor(),
                          commands::make_command_bodies(make_command_context(p->state), p->shell));
    auto* raw = p.get();
    p->shell->set_request_handler(
        [raw](shell::page_request& request) { return raw->dispatcher->invoke_handler(request); });
    return p;
  }

  // One command from the controls window; its answer as "ok BODY" or "error BODY".
  static std::string call(program& p, std::string command) {
    auto record = p.shell->fire_page_request("controls", std::move(command),
                                             shell::json_payload{std::string("{}")}, {});
    EXPECT_TRUE(quillora::testing::poll_until(30s, [&] {
      p.shell->run_main_thread_tasks();
      return record->reply().has_value();
    }));
    const auto reply = record->reply().value_or(shell::page_reply{});
    return (reply.ok ? "ok " : "error ") + reply.json;
  }

  static boost::json::value data_of(const std::string& answer) {
    const auto space = answer.find(' ');
    return boost::json::parse(answer.substr(space + 1));
  }

  std::optional<std::string> keyring_entry(std::string_view account) const {
    auto read = auth::make_secret_store()->get(account);
    if (!read || !*read)
      return std::nullopt;
    return std::string((*read)->expose());
  }

  // Lets the pairing's poll task poll `times` times: each time it sleeps alone on the clock (no
  // request and its limit in flight), the clock goes to its wake-up and its poll is awaited.
  void advance_polls(int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(quillora::testing::poll_until(
          10s,
          [&] {
            const auto next = m_clock->next_deadline();
            return m_clock->sleeper_count() == 1 && next &&
                   *next - m_clock->steady_now() <= auth::k_pairing_poll_interval;
          },
          1ms))
          << "poll " << i;
      const auto before = m_fake.request_count();
      m_clock->advance(*m_clock->next_deadline() - m_clock->steady_now());
      ASSERT_TRUE(m_fake.wait_for_requests(before + 1, 10s)) << "poll " << i;
    }
  }

  std::size_t count_requests(std::string_view line) const {
    std::size_t n = 0;
    for (const auto& l : m_fake.request_lines())
      n += l == line ? 1 : 0;
    return n;
  }

  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  quillora::testing::fake_desktop_api m_fake{quillora::testing::fake_desktop_api_options{
      quillora::testing::get_test_certificates().localhost, {}}};
  quillora::testing::io_thread_pool m_pool{2};
};

TEST_F(DesktopPairingKeyringTest, PairsSignsInRestoresTheSessionAndLogsOutThroughTheCommands) {
  auto first = start_program();
  // Start-up made the key and stored it, and sent nothing.
  const auto key = keyring_entry(auth::k_installation_key_account);
  ASSERT_TRUE(key);
  quillora::testing::note_secret(*key);
  EXPECT_EQ(key->size(), 43U);
  first->shell->run_main_thread_tasks();
  EXPECT_EQ(m_fake.request_count(), 0U);

  // The first command registers the installation, and the desktop is signed out.
  EXPECT_EQ(call(*first, "get_desktop_auth_state"), R"(ok {"status":"signedOut"})");
  ASSERT_EQ(m_fake.installations().size(), 1U);
  const auto public_key = m_fake.installations()[0].public_key;
  EXPECT_EQ(m_fake.installations()[0].display_name, "End To End Desktop");

  // A pairing with the server's QR payload and an eight-digit code.
  const auto created = call(*first, "create_desktop_pairing");
  ASSERT_EQ(created.rfind("ok ", 0), 0U) << created;
  const auto pairing = data_of(created).as_object();
  EXPECT_EQ(pairing.at("status").as_string(), "pairing");
  const auto& data = pairing.at("data").as_object();
  ASSERT_EQ(m_fake.pairings().size(), 1U);
  EXPECT_EQ(data.at("qrPayload").as_string(), m_fake.pairings()[0].qr_payload);
  const std::string code(data.at("manualCode").as_string());
  EXPECT_EQ(code.size(), 8U);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

  // Approved on the third poll: signed in with the session's entitlement, its token stored.
  advance_polls(3);
  ASSERT_TRUE(quillora::testing::poll_until(10s, [&] {
    return call(*first, "get_desktop_auth_state").find(R"("status":"signedIn")") !=
           std::string::npos;
  }));
  const auto signed_in = data_of(call(*first, "get_desktop_auth_state")).as_object();
  const quillora::testing::desktop_api_settings server;
  const auto& account = signed_in.at("data").at("account");
  EXPECT_EQ(account.at("source").at("id").as_string(), server.account_id);
  EXPECT_EQ(account.at("displayName").as_string(), server.account_name);
  EXPECT_EQ(account.at("remainingSeconds").as_int64(), server.remaining_seconds);
  EXPECT_EQ(signed_in.at("data").at("deviceId").as_string(), m_fake.sessions().at(0).device_id);
  const auto first_token = keyring_entry(auth::k_refresh_token_account);
  ASSERT_TRUE(first_token);
  EXPECT_EQ(*first_token, m_fake.sessions().at(0).refresh_token);
  first.reset();

  // A new state on the same keyring: the same key, and signed in again by a refresh that
  // rotates the stored token.
  auto second = start_program();
  EXPECT_EQ(keyring_entry(auth::k_installation_key_account), key);
  const auto requests_before = m_fake.request_count();
  second->shell->run_main_thread_tasks();
  EXPECT_EQ(m_fake.request_count(), requests_before);
  EXPECT_NE(call(*second, "get_desktop_auth_state").find(R"("status":"signedIn")"),
            std::string::npos);
  EXPECT_EQ(m_fake.installations().at(0).public_key, public_key);
  // Registered by each start and by the create.
  EXPECT_EQ(m_fake.installations().at(0).registrations, 3U);
  EXPECT_EQ(count_requests("POST sessions/refresh"), 1U);
  const auto rotated = keyring_entry(auth::k_refresh_token_account);
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *first_token);
  EXPECT_EQ(*rotated, m_fake.sessions().at(0).refresh_token);

  // The logout reports the session's state to the page, deletes the token and ends the session
  // at the server.
  EXPECT_EQ(call(*second, "logout_desktop"), R"(ok {"status":"signedOut"})");
  bool reported = false;
  for (const auto& line : second->shell->calls())
    reported = reported || line.rfind("emit controls session://state ", 0) == 0;
  EXPECT_TRUE(reported);
  EXPECT_FALSE(keyring_entry(auth::k_refresh_token_account));
  EXPECT_TRUE(m_fake.sessions().at(0).ended);
  EXPECT_EQ(call(*second, "get_desktop_auth_state"), R"(ok {"status":"signedOut"})");

  EXPECT_EQ(m_fake.signature_failures(), std::vector<std::string>{});
}

TEST_F(DesktopPairingKeyringTest, ARelayUrlThatIsNoBareOriginLeavesDesktopSignInUnavailable) {
  for (const auto& url :
       {m_fake.origin() + "/api", m_fake.origin() + "/?x=1", std::string("ftp://localhost:1")}) {
    SCOPED_TRACE(url);
    auto p = start_program(url);
    EXPECT_EQ(call(*p, "get_desktop_auth_state"),
              R"(ok {"status":"failed","data":{"code":"desktop_auth_unavailable",)"
              R"("message":"Desktop sign-in is unavailable."}})");
    EXPECT_EQ(call(*p, "create_desktop_pairing"),
              R"(error {"code":"desktop_auth_unavailable","message":"Desktop sign-in is )"
              R"(unavailable.","recoverable":false,"source":"auth","suggestedAction":null})");
  }
  // No key was made and nothing was sent.
  EXPECT_FALSE(keyring_entry(auth::k_installation_key_account));
  EXPECT_EQ(m_fake.request_count(), 0U);
}

}  // namespace
}  // namespace quillora::app_shell
