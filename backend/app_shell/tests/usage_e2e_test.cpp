// A metered session end to end through the command layer, everything over TLS on 127.0.0.1: the
// program's own device sign-in (its credential in the private desktop's gnome-keyring) and usage
// metering against the fake hosted functions, the relay's temporary key from the fake relay, the
// provider from the fake provider, and the event bridges the program spawns sending to the
// controls window of the headless shell. The test's certificate authority is the process's trust
// store (SSL_CERT_FILE), as a deployment would configure one; only the provider connector, whose
// address the program cannot be pointed at, is handed in. The heartbeat runs on the manual clock.
// Every secret the fakes issue is listed for the scan of the suite's output.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "audio-engine/synthetic.hpp"
#include "backend/app_shell/app_command_context.hpp"
#include "backend/app_shell/app_run.hpp"
#include "backend/app_shell/device_sign_in.hpp"
#include "backend/app_shell/usage_metering.hpp"
#include "backend/commands/app_commands.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/credentials/credential_access.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "backend/usage/usage_manager.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"
#include "testing/headless_shell.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/polling.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr auto k_wait = 30s;

// One event the controls window got: its name and payload.
struct controls_event {
  std::string name;
  json::value payload;
};

class UsageEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test's authority as the whole trust store of the process, before any TLS client exists.
    char path[] = "/tmp/quillora-usage-e2e-ca.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << quillora::testing::get_test_certificates().authority_pem;
    s_authority_file = path;
    ASSERT_EQ(::setenv("SSL_CERT_FILE", path, 1), 0);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::remove(s_authority_file.c_str());
  }

  UsageEndToEndTest() {
    quillora::testing::usage_settings usage;
    usage.exhaust_on_heartbeat = 2;
    m_functions.set_usage(usage);
    m_device = m_functions.sign_in_device();
    quillora::testing::relay_response key;
    key.headers = {{"Content-Type", "application/json"}};
    key.body = R"({"api_key":"temp:e2e-usage-key","expires_at":")" +
               quillora::testing::utc_text_in(1h) + R"("})";
    m_relay.add_response(key);
  }

  ~UsageEndToEndTest() override {
    if (m_state && m_state->session)
      (void)quillora::testing::run_awaitable(m_pool.executor(), m_state->session->stop(), k_wait);
    for (auto& bridge : m_bridges)
      bridge.abort();
    for (auto& bridge : m_bridges)
      (void)quillora::testing::run_awaitable(m_pool.executor(), join(bridge), k_wait);
    m_shell->set_request_handler({});
    m_dispatcher.reset();
    if (m_state && m_state->usage) {
      (void)quillora::testing::run_awaitable(m_pool.executor(), m_state->usage->stops_settled(),
                                             k_wait);
    }
    m_state.reset();
  }

  static boost::asio::awaitable<void> join(runtime::join_handle<void>& task) {
    (void)co_await task.join();
  }

  // The program's state and bridges over the headless shell, with the device's credential in the
  // keyring beforehand: the auth bridge signs the desktop in from it.
  void start_program() {
    device_auth::DeviceCredentialStore store(credentials::credential_entry);
    auto current = store.load();
    ASSERT_TRUE(current) << current.error().message;
    ASSERT_TRUE(store
                    .compare_and_swap(*current,
                                      device_auth::CredentialRecord{
                                          1, m_device.device_id,
                                          credentials::secret_string(m_device.refresh_credential),
                                          device_auth::CredentialState::active})
                    .value());

    m_env = {{"SUPABASE_FUNCTIONS_URL", m_functions.base_url()},
             {"RTT_SERVER_URL", m_relay.url("/")}};
    app_state_inputs inputs;
    inputs.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = m_env.find(std::string(name));
      return found == m_env.end() ? std::nullopt : std::optional(found->second);
    };
    inputs.open_credential = credentials::entry_opener(credentials::credential_entry);
    inputs.executor = m_pool.executor();
    auto sign_in = make_device_sign_in();
    inputs.builders.device_auth = sign_in.build;
    inputs.builders.usage = make_usage_metering(m_clock);
    stt::SonioxConnectorOptions connector;
    connector.url = m_provider.url("/transcribe-websocket");
    inputs.stt_connector = std::make_shared<stt::SonioxConnector>(std::move(connector));
    inputs.microphone = [] {
      return std::make_unique<audio_engine::SyntheticCapture>(audio_engine::CaptureConfig{});
    };
    inputs.system_audio = []() -> std::unique_ptr<system_audio::SystemAudioBackend> {
      return nullptr;
    };
    m_state = make_app_state(std::move(inputs));
    ASSERT_NE(m_state->usage, nullptr)
        << m_state->usage_error.value_or(device_auth::EdgeError{}).message;
    m_dispatcher.emplace(m_pool.executor(),
                         commands::make_command_bodies(make_command_context(m_state), m_shell));
    m_shell->set_request_handler(
        [this](shell::page_request& request) { return m_dispatcher->invoke_handler(request); });
    ASSERT_TRUE(setup_shell(app_handle{m_shell, m_state}, sign_in.stored_credential, m_bridges));
    ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] {
      return std::holds_alternative<device_auth::SignedIn>(m_state->device_auth->snapshot().value);
    }));
  }

  shell::page_reply call(std::string command, std::string payload = "{}") {
    auto record = m_shell->fire_page_request("controls", std::move(command),
                                             shell::json_payload{std::move(payload)});
    EXPECT_TRUE(quillora::testing::poll_until(k_wait, [&] {
      m_shell->run_main_thread_tasks();
      return record->reply().has_value();
    }));
    return record->reply().value_or(shell::page_reply{false, "no reply"});
  }

  // The events sent to the controls window so far, by the names given.
  std::vector<controls_event> controls_events(std::initializer_list<std::string_view> names) const {
    std::vector<controls_event> out;
    constexpr std::string_view k_prefix = "emit controls ";
    for (const auto& line : m_shell->calls()) {
      std::string_view rest = line;
      if (!rest.starts_with(k_prefix))
        continue;
      rest.remove_prefix(k_prefix.size());
      const auto space = rest.find(' ');
      const auto name = rest.substr(0, space);
      for (auto wanted : names) {
        if (name == wanted)
          out.push_back({std::string(name), json::parse(rest.substr(space + 1))});
      }
    }
    return out;
  }

  // The heartbeat alone sleeps on the manual clock, due 15 s from now.
  bool heartbeat_sleeping() const {
    return quillora::testing::poll_until(k_wait, [&] {
      return m_clock->sleeper_count() == 1 &&
             m_clock->next_deadline() == m_clock->steady_now() + usage::k_heartbeat_interval;
    });
  }

  static inline std::string s_authority_file;

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  quillora::testing::fake_hosted_functions m_functions{[] {
    quillora::testing::hosted_functions_options o;
    o.tls_identity = quillora::testing::get_test_certificates().localhost;
    return o;
  }()};
  quillora::testing::fake_relay m_relay{quillora::testing::get_test_certificates().localhost};
  quillora::testing::fake_provider m_provider{quillora::testing::get_test_certificates().localhost};
  quillora::testing::hosted_device m_device;
  std::map<std::string, std::string> m_env;
  std::shared_ptr<quillora::testing::headless_shell> m_shell =
      std::make_shared<quillora::testing::headless_shell>();
  std::shared_ptr<AppState> m_state;
  std::optional<commands::command_dispatcher> m_dispatcher;
  std::vector<runtime::join_handle<void>> m_bridges;
};

TEST_F(UsageEndToEndTest, AMeteredSessionRunsUntilTheServiceReportsExhaustion) {
  start_program();

  // The account's time, from the service's summary.
  const auto entitlements = call("get_entitlements");
  ASSERT_TRUE(entitlements.ok) << entitlements.json;
  EXPECT_EQ(json::parse(entitlements.json),
            json::parse(R"([{"source":{"type":"account","id":")" + m_device.device_id +
                        R"("},"displayName":"Test Account","remainingSeconds":3600}])"));

  // The start prepares a lease, takes the temporary key with its bootstrap proof and activates.
  const std::string start =
      R"({"settings":{"langA":"en","langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false},)"
      R"("source":{"type":"account","id":")" +
      m_device.device_id + R"("}})";
  const auto started = call("start_session", start);
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(json::parse(started.json).at("phase"), "running");
  auto leases = m_functions.leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].status, "active");
  EXPECT_EQ(leases[0].device_id, m_device.device_id);
  ASSERT_EQ(m_relay.request_count(), 1u);
  const auto key_request = m_relay.request(0);
  EXPECT_TRUE(key_request.header("Authorization") == "Bearer " + leases[0].bootstrap_proof);
  EXPECT_EQ(json::parse(key_request.body).at("lease_id"), json::value(leases[0].id));
  ASSERT_TRUE(m_provider.wait_for_connections(1, k_wait));

  // The first heartbeat bills, the second is answered with the lease exhausted.
  ASSERT_TRUE(heartbeat_sleeping());
  m_clock->advance(usage::k_heartbeat_interval);
  ASSERT_TRUE(heartbeat_sleeping());
  EXPECT_EQ(m_functions.leases()[0].heartbeats, 1u);
  EXPECT_EQ(m_state->usage->snapshot().billable_seconds, 15u);
  const auto before_exhaustion =
      controls_events({"usage://state", "usage://exhausted", "session://state"}).size();
  m_clock->advance(usage::k_heartbeat_interval);

  // The session ends on its own; the controls window hears the exhausted lease, then the idle
  // session.
  ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] {
    return m_state->session->snapshot().phase == session::SessionPhase::idle &&
           controls_events({"session://state"}).size() >= 2;
  }));
  const auto events = controls_events({"usage://state", "usage://exhausted", "session://state"});
  ASSERT_GE(events.size(), before_exhaustion + 3);
  const auto& exhausted = events[before_exhaustion];
  EXPECT_EQ(exhausted.name, "usage://state");
  EXPECT_EQ(exhausted.payload.at("phase"), "exhausted");
  EXPECT_EQ(events[before_exhaustion + 1].name, "usage://exhausted");
  EXPECT_EQ(events[before_exhaustion + 2].name, "session://state");
  EXPECT_EQ(events[before_exhaustion + 2].payload.at("phase"), "idle");

  // One stop reaches the service, and a second stop sends none.
  ASSERT_TRUE(
      quillora::testing::poll_until(k_wait, [&] { return m_functions.leases()[0].stops >= 1; }));
  EXPECT_TRUE(call("stop_session").ok);
  quillora::testing::run_awaitable(m_pool.executor(), m_state->usage->stops_settled(), k_wait);
  EXPECT_EQ(m_functions.leases()[0].stops, 1u);
  EXPECT_EQ(m_functions.leases()[0].heartbeats, 2u);
  EXPECT_EQ(m_state->usage->snapshot().phase, usage::UsagePhase::stopped);
}

// A heartbeat that the service leaves unanswered holds the lease's operations; the user's Stop
// does not wait for it: the reply and the stopped lease come before the manual clock has moved,
// and the service gets the lease's one stop.
TEST_F(UsageEndToEndTest, StopSessionDoesNotWaitForAStalledHeartbeat) {
  start_program();
  const std::string start =
      R"({"settings":{"langA":"en","langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false},)"
      R"("source":{"type":"account","id":")" +
      m_device.device_id + R"("}})";
  const auto started = call("start_session", start);
  ASSERT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(heartbeat_sleeping());

  quillora::testing::relay_response silent =
      quillora::testing::usage_json_answer(R"({"lease":{}})");
  silent.delay_before_head = std::chrono::hours(1);
  m_functions.script_usage("POST", "leases/*/heartbeat", silent);
  const auto requests = m_functions.request_count();
  m_clock->advance(usage::k_heartbeat_interval);
  ASSERT_TRUE(m_functions.wait_for_requests(requests + 1, k_wait));
  // The heartbeat's request waits at the service under its 5 s limit, the only sleeper.
  ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] { return m_clock->sleeper_count() == 1; }));
  const auto stalled_at = m_clock->steady_now();

  const auto stopped = call("stop_session");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(json::parse(stopped.json).at("phase"), "idle");
  EXPECT_EQ(m_clock->steady_now(), stalled_at);
  EXPECT_EQ(m_state->usage->snapshot().phase, usage::UsagePhase::stopped);
  ASSERT_TRUE(quillora::testing::poll_until(k_wait, [&] {
    const auto events = controls_events({"usage://state"});
    return !events.empty() && events.back().payload.at("phase") == "stopped";
  }));
  quillora::testing::run_awaitable(m_pool.executor(), m_state->usage->stops_settled(), k_wait);
  EXPECT_EQ(m_clock->steady_now(), stalled_at);
  EXPECT_EQ(m_functions.leases()[0].stops, 1u);
  EXPECT_EQ(m_functions.leases()[0].status, "stopped");
}

}  // namespace
}  // namespace quillora::app_shell
