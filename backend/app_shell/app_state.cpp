/*
 * Builds the application state by wiring managers in dependency order, reading server addresses
 * from the environment and leaving out whatever cannot be built. Each manager goes both into the
 * state and, where the session needs it, into `parts`, which becomes the session runtime at the
 * end. Device sign-in feeds usage, and usage feeds relay speech, so a gap early in that chain
 * disables what follows. With only the relay URL set, for example, sign-in and usage stay null and
 * speech falls back to the unavailable back end, while pairing can still work.
 */
#include "backend/app_shell/app_state.hpp"

#include <utility>

#include "backend/app_shell/device_identity.hpp"
#include "backend/app_shell/endpoint_config.hpp"
#include "backend/stt/soniox_transport.hpp"

namespace quillora::app_shell {

namespace {

struct app_state_usage_outcome {
  std::shared_ptr<usage::usage_service> manager;
  std::optional<device_auth::EdgeError> reason;
};

// A relay URL that is present but marked invalid counts as missing here; the usage and speech
// steps test only its presence.
std::shared_ptr<auth::DesktopAuthHandle> app_state_desktop_auth(const EndpointConfig& config,
                                                                const app_state_builders& build,
                                                                const std::string& device_name) {
  if (!config.relay_url || !config.relay_url_valid || !build.desktop_auth)
    return auth::DesktopAuthHandle::unavailable();
  // The name is normalised again for the pairing service: that pass drops a trailing space left
  // by the 120-byte cut.
  auto manager = build.desktop_auth(*config.relay_url, normalize_device_name(device_name));
  if (!manager)
    return auth::DesktopAuthHandle::unavailable();
  return auth::DesktopAuthHandle::available(std::move(manager));
}

// A null `device_auth` gives the configuration error even when both URLs are set, so a failed
// sign-in build has its own cause in `device_auth_error`, not here.
app_state_usage_outcome app_state_usage(
    const EndpointConfig& config, const app_state_builders& build,
    const std::shared_ptr<device_auth::device_session>& device_auth) {
  if (!config.functions_url || !device_auth || !config.relay_url)
    return {nullptr, usage_configuration_required()};
  if (!build.usage)
    return {nullptr, usage_configuration_required()};
  auto built = build.usage(*config.functions_url, device_auth);
  if (!built)
    return {nullptr, std::move(built).error()};
  return {std::move(*built), std::nullopt};
}

}  // namespace

device_auth::EdgeError usage_configuration_required() {
  return {"invalid_configuration", "SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL are required",
          std::nullopt};
}

// Runs each time a proof is asked for, so the result follows the lease at that moment rather than
// at start-up.
boost::system::result<credentials::secret_string, error::AppError> tts_proof_provider(
    const std::shared_ptr<usage::usage_service>& usage) {
  if (!usage)
    return usage::app_error_from_usage(usage::proof_unavailable());
  auto proof = usage->tts_proof();
  if (!proof)
    return usage::app_error_from_usage(std::move(proof).error());
  return std::move(*proof);
}

std::shared_ptr<AppState> make_app_state(app_state_inputs inputs) {
  auto state = std::make_shared<AppState>();
  const auto& build = inputs.builders;
  // Aliasing an empty owner yields a non-null pointer that owns nothing, so releasing it never
  // deletes the process-wide default clock.
  state->clock = inputs.clock ? inputs.clock
                              : std::shared_ptr<runtime::clock>(std::shared_ptr<void>{},
                                                                &runtime::default_clock());

  state->executor = inputs.executor;
  const auto config = EndpointConfig::from_env(inputs.env);
  const auto pairing_name = device_name_from_env(inputs.env);
  state->desktop_auth = app_state_desktop_auth(config, build, pairing_name);

  if (config.functions_url && build.device_auth) {
    auto built = build.device_auth(*config.functions_url);
    if (built)
      state->device_auth = std::move(*built);
    else
      state->device_auth_error = std::move(built).error();
  }

  state->lease_manager = lease::LeaseManager::create();

  // Must come after the sign-in step, because the pointer is passed by value as it stands now.
  auto usage = app_state_usage(config, build, state->device_auth);
  state->usage = std::move(usage.manager);
  state->usage_error = std::move(usage.reason);

  shell_runtime_parts parts;
  parts.relay_url = config.relay_url;
  // One supplied factory is enough to take this branch; the other is then handed over empty.
  if (inputs.microphone || inputs.system_audio) {
    parts.audio = std::make_shared<audio::AudioController>(
        parts.router, std::move(inputs.microphone), std::move(inputs.system_audio));
  } else {
    parts.audio = std::make_shared<audio::AudioController>(parts.router);
  }
  auto connector = inputs.stt_connector ? std::move(inputs.stt_connector)
                                        : std::make_shared<stt::SonioxConnector>();
  parts.stt = stt::SttManager::create(inputs.executor, std::move(connector), state->clock);

  state->player = std::make_shared<tts::AudioPlayerBridge>(state->clock);
  std::shared_ptr<tts::TtsBackend> backend;
  // The lambda holds its own share of the usage manager, so the proof source outlives any other
  // owner.
  if (config.relay_url && state->usage && build.relay_tts) {
    auto relay = build.relay_tts(*config.relay_url,
                                 [usage = state->usage] { return tts_proof_provider(usage); });
    if (relay)
      backend = std::move(*relay);
  }
  // Recorded before the fallback below, after which `backend` is never null and could no longer
  // tell the two cases apart.
  state->relay_tts = backend != nullptr;
  if (!backend)
    backend = std::make_shared<tts::UnavailableTtsBackend>();
  state->tts = tts::TtsManager::create(inputs.executor, std::move(backend), state->player);

  state->installation_id = inputs.open_credential
                               ? load_or_create_installation_id(inputs.open_credential)
                               : load_or_create_installation_id();
  state->device_name = device_name_from_env(inputs.env);

  parts.tts = state->tts;
  parts.lease = state->lease_manager;
  parts.usage = state->usage;
  parts.device_auth = state->device_auth;
  // Consumes `parts`, so every handle must be stored in it before this line.
  state->runtime = std::make_shared<ShellRuntime>(std::move(parts));
  // The coordinator gets a copy of the finished runtime, which is why it is created last.
  state->session = session::SessionCoordinator::create(
      std::make_shared<ShellRuntime>(*state->runtime), *state->clock, inputs.executor);
  return state;
}

}  // namespace quillora::app_shell
