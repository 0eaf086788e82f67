#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/audio/controller.hpp"
#include "backend/audio/synthetic_capture_slot.hpp"
#include "backend/auth/desktop_auth_handle.hpp"
#include "backend/device_auth/device_sign_in.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/stt/manager.hpp"
#include "backend/tts/audio_player_bridge.hpp"
#include "backend/tts/manager.hpp"
#include "backend/tts/route_table.hpp"
#include "backend/usage/usage_service.hpp"
#include "backend/windowing/overlay_state_cell.hpp"

// What the command bodies work on: exactly the managers, handles and start-up findings they read,
// handed over by the composition root, which builds it once from the application state when it
// fills the command table.
//
// Lifetime: every handle is shared, so the bodies that hold a copy keep what they use alive for
// as long as the table lives. Threads: the handles are never replaced after start-up; each
// object guards itself (its own locks or atomics), so any command task may read the context.
namespace quillora::commands {

struct command_context {
  std::shared_ptr<session::SessionCoordinator> session;
  // The overlay flags, shared with the tray and the shortcuts.
  std::shared_ptr<windowing::overlay_state_cell> overlay;
  std::shared_ptr<tts::tts_service> tts;
  // The per-language route table that "routeSettings" reports.
  std::shared_ptr<tts::route_table> tts_routes;
  // The audio window's player.
  std::shared_ptr<tts::AudioPlayerBridge> player;
  // Desktop pairing: always set (unavailable by configuration inside the handle).
  std::shared_ptr<auth::DesktopAuthHandle> desktop_auth;
  // Null when start-up left the service out; the reason, when it had one, beside it.
  std::shared_ptr<device_auth::device_sign_in> device_auth;
  std::optional<device_auth::EdgeError> device_auth_error;
  // What a device authorization tells the service about this desktop: the installation
  // identifier, the normalised device name and the application's version ("major.minor.patch").
  std::string installation_id;
  std::string device_name;
  std::string app_version;
  std::shared_ptr<usage::usage_service> usage;
  std::optional<device_auth::EdgeError> usage_error;
  // The capture commands' parts.
  std::shared_ptr<audio::AudioController> audio;
  std::shared_ptr<stt::SttManager> stt;
  std::shared_ptr<audio::synthetic_capture_slot> synthetic_capture;
  // Measures the bounds the bodies keep themselves; null: the system clock.
  std::shared_ptr<runtime::clock> clock;
};

}  // namespace quillora::commands
