#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/audio/input_kind.hpp"
#include "backend/entitlement/entitlement_source.hpp"
#include "backend/stt/session_settings.hpp"
#include "backend/stt/stt_event.hpp"

// The session record that the coordinator keeps and hands out whole, never as a delta.
namespace quillora::session {

enum class SessionPhase : std::uint8_t { idle, starting, running, stopping, error };

// "idle", "starting", "running", "stopping" or "error".
[[nodiscard]] std::string_view to_string(SessionPhase phase) noexcept;

struct SessionSnapshot {
  std::optional<entitlement::EntitlementSource> source;  // absent while idle
  stt::SessionSettings settings;                         // the defaults while idle
  std::vector<audio::InputKind> active_inputs;
  SessionPhase phase = SessionPhase::idle;
  stt::SttConnectionState stt_connection = stt::SttConnectionState::disconnected;

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// Appends the compact JSON form: "phase", "source" (left out when absent), "langA", "langB",
// "maxEndpointDelayMs", "ttsEnabled", "activeInputs", "sttConnection", in that order.
void append_session_snapshot(std::string& out, const SessionSnapshot& snapshot);
[[nodiscard]] std::string to_json(const SessionSnapshot& snapshot);

}  // namespace quillora::session
