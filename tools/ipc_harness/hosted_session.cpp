/*
 * Fills the application's inputs so that sign-in, usage, relay and provider traffic goes to fake
 * local servers. The constructor creates the in-memory store and queues the relay's key answers;
 * fill() then wires the inputs. The builder it passes on and stored_credential() both come from
 * m_sign_in, so they work over one store.
 */
#include "tools/ipc_harness/hosted_session.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio-engine/synthetic.hpp"
#include "backend/app_shell/usage_metering.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "testing/pcm_signal.hpp"

namespace quillora::tools {

namespace {

constexpr std::string_view k_hosted_functions_variable = "SUPABASE_FUNCTIONS_URL";
constexpr std::string_view k_hosted_relay_variable = "RTT_SERVER_URL";

quillora::testing::hosted_functions_options approving_at_once() {
  quillora::testing::hosted_functions_options options;
  options.device_auth.approve_on_poll = 1;
  return options;
}

}  // namespace

harness_hosted_session::harness_hosted_session()
    : m_functions(approving_at_once()),
      m_store(std::make_shared<credentials::memory_store>()),
      m_sign_in(app_shell::make_device_sign_in(
          [store = m_store](std::string_view service, std::string_view account) {
            // The lambda holds its own reference to the store, which is ready in time because the
            // class declares m_store before m_sign_in.
            return credentials::open_entry(store, service, account);
          })) {
  for (int i = 0; i < k_session_keys; ++i) {
    quillora::testing::relay_response key;
    key.headers = {{"Content-Type", "application/json"}};
    // The keys are numbered 0 to 15, so they can be told apart. Their hour of validity counts from
    // construction, not from when one is handed out.
    key.body = R"({"api_key":"temp:hosted-key-)" + std::to_string(i) + R"(","expires_at":")" +
               quillora::testing::utc_text_in(std::chrono::hours(1)) + R"("})";
    m_relay.add_response(std::move(key));
  }
}

void harness_hosted_session::fill(app_shell::app_state_inputs& inputs) {
  // The previous reader moves into the new one, which asks it only for names other than the two
  // server URLs; with an empty reader those names are unset.
  inputs.env = [given = std::move(inputs.env), relay = m_relay.url("/"),
                functions =
                    m_functions.base_url()](std::string_view name) -> std::optional<std::string> {
    if (name == k_hosted_relay_variable)
      return relay;
    if (name == k_hosted_functions_variable)
      return functions;
    return given ? given(name) : std::nullopt;
  };
  inputs.builders.device_auth = m_sign_in.build;
  inputs.builders.usage = app_shell::make_usage_metering();
  stt::SonioxConnectorOptions connector;
  connector.url = m_provider.url("/transcribe-websocket");
  inputs.stt_connector = std::make_shared<stt::SonioxConnector>(std::move(connector));
  inputs.microphone = [] {
    return std::make_unique<audio_engine::SyntheticCapture>(audio_engine::CaptureConfig{});
  };
  inputs.system_audio = []() -> std::unique_ptr<system_audio::SystemAudioBackend> {
    return nullptr;
  };
}

app_shell::stored_credential_active harness_hosted_session::stored_credential() const {
  return m_sign_in.stored_credential;
}

}  // namespace quillora::tools
