#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include "backend/app_shell/environment.hpp"
#include "backend/app_shell/shell_runtime.hpp"
#include "backend/audio/synthetic_capture_slot.hpp"
#include "backend/auth/desktop_auth_handle.hpp"
#include "backend/credentials/credential_access.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/device_auth/device_sign_in.hpp"
#include "backend/lease/manager.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/stt/transport.hpp"
#include "backend/tts/audio_player_bridge.hpp"
#include "backend/tts/manager.hpp"
#include "backend/tts/route_table.hpp"
#include "backend/usage/usage_service.hpp"
#include "backend/windowing/overlay_state_cell.hpp"

// The application state: built once at start-up, before the shell's event loop runs, and kept
// until the process ends. It owns every manager and client. A missing or unusable server URL never
// stops start-up: the managers that need it are left out and the reason is kept for the commands
// to report.
//
// Threads: `make_app_state` runs on the main thread and blocks on the credential store (the
// installation identifier). Afterwards every field is a shared handle that is never replaced, an
// atomic, or sits behind its own asynchronous lock (overlay, tts_routes, synthetic_capture, and
// the runtime's feed-task slot).
namespace quillora::app_shell {

using edge_result_device =
    boost::system::result<std::shared_ptr<device_auth::device_sign_in>, device_auth::EdgeError>;
using edge_result_usage =
    boost::system::result<std::shared_ptr<usage::usage_service>, device_auth::EdgeError>;
// The proof that authorises the relay's text-to-speech, from the usage manager's active lease.
using tts_proof_fn =
    std::function<boost::system::result<credentials::secret_string, error::AppError>()>;

// How the managers that depend on a server URL are built. Each builder is called only when the
// configuration allows its service; an empty builder stands for a service this build does not
// offer yet and leaves it out without a reason of its own.
struct app_state_builders {
  // The edge client and device-auth manager from the functions URL; an error becomes
  // `device_auth_error`.
  std::function<edge_result_device(const std::string& functions_url)> device_auth;
  // The usage client and manager from the functions URL, over the device-auth manager; an error
  // becomes `usage_error`.
  std::function<edge_result_usage(const std::string& functions_url,
                                  std::shared_ptr<device_auth::device_session> device_auth)>
      usage;
  // Installation key, desktop API client and desktop auth manager from the relay URL and the
  // normalised device name; null when any of them failed (the failure itself is dropped).
  std::function<std::shared_ptr<auth::DesktopAuthRuntime>(const std::string& relay_url,
                                                          const std::string& device_name)>
      desktop_auth;
  // The relay text-to-speech back end; an error is dropped and the unavailable back end used.
  std::function<boost::system::result<std::shared_ptr<tts::TtsBackend>, error::AppError>(
      const std::string& relay_url, tts_proof_fn proof)>
      relay_tts;
};

struct app_state_inputs {
  env_getter env = process_environment;
  // Where the installation identifier is kept; the platform's store by default.
  credentials::entry_opener open_credential;
  // The io_context's executor for the managers' tasks, and the clock of their deadlines (the
  // state keeps it alive).
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::clock> clock;
  // The provider connection; the real one when null.
  std::shared_ptr<stt::SttConnector> stt_connector;
  // The platform's microphone and system audio when both are empty.
  audio::microphone_factory microphone;
  audio::system_audio_factory system_audio;
  app_state_builders builders;
};

struct AppState {
  std::string installation_id;
  std::string device_name;
  // Set only when the functions URL is present but device sign-in could not be built from it.
  std::optional<device_auth::EdgeError> device_auth_error;
  // Set whenever there is no usage manager: the reason it is missing.
  std::optional<device_auth::EdgeError> usage_error;
  // The session runtime; the coordinator owns a copy sharing the same objects.
  std::shared_ptr<ShellRuntime> runtime;
  std::shared_ptr<auth::DesktopAuthHandle> desktop_auth;
  std::shared_ptr<lease::LeaseManager> lease_manager;  // the runtime's `lease`
  std::shared_ptr<session::SessionCoordinator> session;
  // The audio window's player, also the text-to-speech manager's.
  std::shared_ptr<tts::AudioPlayerBridge> player;
  // The runtime's `device_auth`, and usage's; the sign-in commands' whole view of it.
  std::shared_ptr<device_auth::device_sign_in> device_auth;
  std::shared_ptr<usage::usage_service> usage;  // the runtime's `usage`
  std::shared_ptr<tts::tts_service> tts;        // the runtime's `tts`
  // Whether the relay's text-to-speech back end is in use (else speech always fails with
  // "tts_endpoint_unavailable").
  bool relay_tts = false;

  // Both flags true at start; shared with the tray and shortcut handlers.
  std::shared_ptr<windowing::overlay_state_cell> overlay =
      std::make_shared<windowing::overlay_state_cell>();
  // Empty at start; shared with the route and status commands and the bridges.
  tts::route_table tts_routes;
  // Empty at start; shared with the synthetic capture commands' bodies.
  std::shared_ptr<audio::synthetic_capture_slot> synthetic_capture =
      std::make_shared<audio::synthetic_capture_slot>();

  // Set once, by the first exit request.
  std::atomic<bool> shutting_down{false};

  // Keeps the deadlines' clock alive as long as the coordinator that measures with it.
  std::shared_ptr<runtime::clock> clock;
  // Where the managers' and the shutdown's tasks run.
  boost::asio::any_io_executor executor;
};

// Builds the application state in the order start-up needs (configuration, desktop pairing,
// device sign-in, lease, usage, audio, speech-to-text, player, text-to-speech, installation
// identifier, device name, runtime and coordinator). Never fails.
[[nodiscard]] std::shared_ptr<AppState> make_app_state(app_state_inputs inputs);

// The text-to-speech proof of the usage manager's active lease; its failure mapped with
// `app_error_from_usage`. Holds no lock of its own.
[[nodiscard]] boost::system::result<credentials::secret_string, error::AppError> tts_proof_provider(
    const std::shared_ptr<usage::usage_service>& usage);

// The reason kept when usage cannot be built for lack of configuration.
[[nodiscard]] device_auth::EdgeError usage_configuration_required();

}  // namespace quillora::app_shell
