#pragma once

// The program's state and event bridges as start-up builds them, over the headless shell,
// everything over TLS on 127.0.0.1: the program's own device sign-in (its credential in the
// private desktop's gnome-keyring), usage metering against the fake hosted functions, the relay's
// temporary key and speech socket on the one origin of the relay fake, the program's relay speech,
// and the provider from the fake provider. The test's certificate authority is the process's trust
// store (SSL_CERT_FILE), as a deployment would configure one; only the provider connector, whose
// address the program cannot be pointed at, is handed in. The usage heartbeat sleeps on the manual
// clock. Every secret the fakes issue is listed for the scan of the suite's output.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "audio-engine/synthetic.hpp"
#include "backend/app_shell/app_command_context.hpp"
#include "backend/app_shell/app_run.hpp"
#include "backend/app_shell/device_sign_in.hpp"
#include "backend/app_shell/relay_speech.hpp"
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
#include "testing/fake_relay_origin.hpp"
#include "testing/headless_shell.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/polling.hpp"
#include "testing/secret_list.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::app_shell::testing_support {

using namespace std::chrono_literals;

// One event a window got: its name and payload.
struct window_event {
  std::string name;
  boost::json::value payload;
};

class HostedStateTest : public ::testing::Test {
 protected:
  static constexpr auto k_wait = 30s;
  // The provider key the relay hands out for the lease's bootstrap proof.
  static constexpr std::string_view k_temporary_key = "temp:e2e-hosted-key";

  // Before any thread of the suite exists: the environment is changed here only.
  static void SetUpTestSuite() {
    char path[] = "/tmp/quillora-hosted-state.XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    s_dir = path;
    // The test's authority as the whole trust store of the process, before any TLS client exists.
    std::ofstream(s_dir / "ca.pem") << quillora::testing::get_test_certificates().authority_pem;
    ASSERT_EQ(::setenv("SSL_CERT_FILE", (s_dir / "ca.pem").c_str(), 1), 0);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(s_dir, ignored);
  }

  HostedStateTest() {
    m_device = m_functions.sign_in_device();
    quillora::testing::relay_response key;
    key.headers = {{"Content-Type", "application/json"}};
    quillora::testing::note_secret(k_temporary_key);
    key.body = R"({"api_key":")" + std::string(k_temporary_key) + R"(","expires_at":")" +
               quillora::testing::utc_text_in(1h) + R"("})";
    m_relay.http().add_response(key);
  }

  ~HostedStateTest() override { stop_program(); }

  // Stops the session, the bridges and the stop requests under way, and lets the state go; once.
  // A case whose page stand-ins the bridges reach calls it before those go.
  void stop_program() {
    if (!m_state)
      return;
    if (m_state->session)
      (void)quillora::testing::run_awaitable(m_pool.executor(), m_state->session->stop(), k_wait);
    for (auto& bridge : m_bridges)
      bridge.abort();
    for (auto& bridge : m_bridges)
      (void)quillora::testing::run_awaitable(m_pool.executor(), join(bridge), k_wait);
    m_bridges.clear();
    m_shell->set_request_handler({});
    m_dispatcher.reset();
    if (m_state->usage) {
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

    m_env = {{"SUPABASE_FUNCTIONS_URL", m_functions.base_url()}, {"RTT_SERVER_URL", m_relay.url()}};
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
    inputs.builders.relay_tts = make_relay_speech();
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

  // Waits for `done`, running the shell's main-thread work meanwhile as its event loop would.
  bool pump_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return quillora::testing::poll_until(limit, [&] {
      m_shell->run_main_thread_tasks();
      return done();
    });
  }

  // `command` as the window `label` calls it, and its answer.
  shell::page_reply call_from(
      std::string label, std::string command, std::string payload = "{}",
      std::map<std::string, std::shared_ptr<shell::page_channel>, std::less<>> channels = {}) {
    auto record =
        m_shell->fire_page_request(std::move(label), std::move(command),
                                   shell::json_payload{std::move(payload)}, std::move(channels));
    EXPECT_TRUE(pump_until(k_wait, [&] { return record->reply().has_value(); }));
    return record->reply().value_or(shell::page_reply{false, "no reply"});
  }
  // As the controls window calls it.
  shell::page_reply call(std::string command, std::string payload = "{}") {
    return call_from("controls", std::move(command), std::move(payload));
  }

  // The events sent to `label` so far, by the names given.
  std::vector<window_event> events_to(std::string_view label,
                                      std::initializer_list<std::string_view> names) const {
    std::vector<window_event> out;
    const std::string prefix = "emit " + std::string(label) + " ";
    for (const auto& line : m_shell->calls()) {
      std::string_view rest = line;
      if (!rest.starts_with(prefix))
        continue;
      rest.remove_prefix(prefix.size());
      const auto space = rest.find(' ');
      const auto name = rest.substr(0, space);
      for (auto wanted : names) {
        if (name == wanted)
          out.push_back({std::string(name), boost::json::parse(rest.substr(space + 1))});
      }
    }
    return out;
  }
  std::vector<window_event> controls_events(std::initializer_list<std::string_view> names) const {
    return events_to("controls", names);
  }

  // The suite's own folder, made before its first test and removed after its last.
  static inline std::filesystem::path s_dir;

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  quillora::testing::fake_hosted_functions m_functions{[] {
    quillora::testing::hosted_functions_options o;
    o.tls_identity = quillora::testing::get_test_certificates().localhost;
    return o;
  }()};
  quillora::testing::fake_relay_origin m_relay{
      quillora::testing::get_test_certificates().localhost};
  quillora::testing::fake_provider m_provider{quillora::testing::get_test_certificates().localhost};
  quillora::testing::hosted_device m_device;
  std::map<std::string, std::string> m_env;
  std::shared_ptr<quillora::testing::headless_shell> m_shell =
      std::make_shared<quillora::testing::headless_shell>();
  std::shared_ptr<AppState> m_state;
  std::optional<commands::command_dispatcher> m_dispatcher;
  std::vector<runtime::join_handle<void>> m_bridges;
};

}  // namespace quillora::app_shell::testing_support
