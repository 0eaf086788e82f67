#include "tools/ipc_harness/session_fakes.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio-engine/synthetic.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "backend/usage/usage_service.hpp"
#include "testing/pcm_signal.hpp"

namespace quillora::tools {

namespace {

constexpr std::string_view k_functions_variable = "SUPABASE_FUNCTIONS_URL";
constexpr std::string_view k_relay_variable = "RTT_SERVER_URL";
// Never contacted: the device sign-in and usage builders below take it and ignore it.
constexpr std::string_view k_unused_functions_url = "https://functions.invalid/functions/v1";

}  // namespace

// Each prepare stands for a newly prepared lease: it makes a fresh lease and proof and scripts the
// relay's answer to the temporary-key request that the start makes next; the proof is handed out
// once. The usage state the pages see stays at its idle snapshot (phase stopped), so the pages may
// start; the lease's own phase decides what the text-to-speech proof answers, as the manager's
// does. The summary always reports an hour.
class harness_session_fakes::renewing_usage final : public usage::usage_service {
 public:
  explicit renewing_usage(quillora::testing::fake_relay& relay) : m_relay(relay) {}

  boost::system::result<usage::bootstrap_proof, usage::usage_error> take_bootstrap_proof()
      override {
    std::lock_guard lock(m_mutex);
    // The lease count never returns to zero, so this answer is given only before the first
    // prepare(). After a stop, or once the proof is taken, the caller gets proof_unavailable
    // instead.
    if (m_leases == 0)
      return usage::lease_not_prepared();
    // Reading and clearing the flag in one step under the lock means that two concurrent callers
    // cannot both receive the proof of one lease.
    if (!std::exchange(m_proof_waiting, false))
      return usage::proof_unavailable();
    return usage::bootstrap_proof{"harness-lease-" + std::to_string(m_leases),
                                  credentials::secret_string("harness-proof")};
  }

  // Both paths return an error with the same code; only the message tells a lease that is not
  // active from one that is.
  boost::system::result<credentials::secret_string, usage::usage_error> tts_proof() override {
    std::lock_guard lock(m_mutex);
    if (m_phase != usage::UsagePhase::active)
      return usage::usage_error{"proof_unavailable", "TTS requires an active usage lease",
                                std::nullopt};
    return usage::usage_error{"proof_unavailable", "TTS proof is unavailable", std::nullopt};
  }

  [[nodiscard]] usage::UsageSnapshot snapshot() const override { return {}; }

  // Nothing in this class sends on m_snapshots, so a subscriber gets a receiver but hears of no
  // phase change from here.
  [[nodiscard]] runtime::broadcast<usage::UsageSnapshot>::receiver subscribe() const override {
    return m_snapshots.subscribe();
  }

  boost::asio::awaitable<boost::system::result<std::uint64_t, usage::usage_error>> prepare()
      override {
    std::uint64_t lease = 0;
    {
      // The lock covers only the lease state and is released before the relay is called. The
      // number is copied out, so the key text stays that of this lease even if another prepare()
      // follows at once: the first call scripts "temp:harness-key-1", the second
      // "temp:harness-key-2".
      std::lock_guard lock(m_mutex);
      lease = ++m_leases;
      m_proof_waiting = true;
      m_phase = usage::UsagePhase::prepared;
    }
    quillora::testing::relay_response key;
    key.headers = {{"Content-Type", "application/json"}};
    key.body = R"({"api_key":"temp:harness-key-)" + std::to_string(lease) + R"(","expires_at":")" +
               quillora::testing::utc_text_in(std::chrono::hours(1)) + R"("})";
    m_relay.add_response(std::move(key));
    co_return lease;
  }

  boost::asio::awaitable<boost::system::result<void, usage::usage_error>> activate() override {
    std::lock_guard lock(m_mutex);
    // Only a prepared lease can become active, so a second activate(), or one after stop(), fails
    // until prepare() has run again.
    if (m_phase != usage::UsagePhase::prepared)
      co_return usage::lease_not_prepared();
    m_phase = usage::UsagePhase::active;
    co_return boost::system::result<void, usage::usage_error>{};
  }

  boost::asio::awaitable<boost::system::result<void, usage::usage_error>> stop() override {
    // Accepted in every phase, also twice in a row. A proof not yet taken is withdrawn, so it
    // cannot be used after the stop.
    std::lock_guard lock(m_mutex);
    m_phase = usage::UsagePhase::stopped;
    m_proof_waiting = false;
    co_return boost::system::result<void, usage::usage_error>{};
  }

  boost::asio::awaitable<boost::system::result<std::uint64_t, usage::usage_error>> refresh_summary()
      override {
    co_return std::uint64_t{3600};
  }

  boost::asio::awaitable<void> stops_settled() override { co_return; }

 private:
  quillora::testing::fake_relay& m_relay;
  std::mutex m_mutex;
  std::uint64_t m_leases = 0;                              // guarded by m_mutex
  bool m_proof_waiting = false;                            // guarded by m_mutex
  usage::UsagePhase m_phase = usage::UsagePhase::stopped;  // guarded by m_mutex
  runtime::broadcast<usage::UsageSnapshot>::sender m_snapshots =
      runtime::broadcast<usage::UsageSnapshot>::create(usage::k_usage_broadcast_capacity).first;
};

harness_session_fakes::harness_session_fakes()
    : m_device(std::make_shared<quillora::testing::fake_device_session>()),
      m_usage(std::make_shared<renewing_usage>(m_relay)) {
  m_device->set_state(
      device_auth::DeviceAuthState{device_auth::SignedIn{"harness-device", std::nullopt}});
}

harness_session_fakes::~harness_session_fakes() = default;

void harness_session_fakes::fill(app_shell::app_state_inputs& inputs) {
  // The earlier reader is moved into the new one before inputs.env is overwritten, so fill() must
  // run after the caller has set env. The two URLs win over whatever that reader holds; an empty
  // reader counts as having no variables.
  inputs.env = [given = std::move(inputs.env),
                relay = m_relay.url("/")](std::string_view name) -> std::optional<std::string> {
    if (name == k_relay_variable)
      return relay;
    if (name == k_functions_variable)
      return std::string{k_unused_functions_url};
    return given ? given(name) : std::nullopt;
  };
  inputs.builders.device_auth = [device = m_device](const std::string&) {
    return app_shell::edge_result_device{std::shared_ptr<device_auth::device_sign_in>(device)};
  };
  inputs.builders.usage = [usage = m_usage](const std::string&,
                                            std::shared_ptr<device_auth::device_session>) {
    return app_shell::edge_result_usage{std::shared_ptr<usage::usage_service>(usage)};
  };
  stt::SonioxConnectorOptions connector;
  connector.url = m_provider.url("/transcribe-websocket");
  inputs.stt_connector = std::make_shared<stt::SonioxConnector>(std::move(connector));
  // A factory rather than one shared source: each call makes a new capture, so a later session
  // does not depend on the state an earlier one left behind.
  inputs.microphone = [] {
    return std::make_unique<audio_engine::SyntheticCapture>(audio_engine::CaptureConfig{});
  };
  inputs.system_audio = []() -> std::unique_ptr<system_audio::SystemAudioBackend> {
    return nullptr;
  };
}

}  // namespace quillora::tools
