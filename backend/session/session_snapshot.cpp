/*
 * Writes the session record as the JSON text that the session event carries. The text is appended
 * piece by piece to the caller's string, with keys in a fixed order and strings passed through the
 * JSON writer.
 */
#include "backend/session/session_snapshot.hpp"

#include "backend/json/writer.hpp"

namespace quillora::session {

std::string_view to_string(SessionPhase phase) noexcept {
  switch (phase) {
    case SessionPhase::idle:
      return "idle";
    case SessionPhase::starting:
      return "starting";
    case SessionPhase::running:
      return "running";
    case SessionPhase::stopping:
      return "stopping";
    case SessionPhase::error:
      return "error";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new phase is not handled.
  return "idle";
}

void append_session_snapshot(std::string& out, const SessionSnapshot& snapshot) {
  out += R"({"phase":)";
  json::append_string(out, to_string(snapshot.phase));
  // The phase is written first without condition, so every later key can bring its own leading
  // comma and the text stays valid when the source is left out.
  if (snapshot.source) {
    out += R"(,"source":)";
    entitlement::append_entitlement_source(out, *snapshot.source);
  }
  out += R"(,"langA":)";
  json::append_string(out, snapshot.settings.lang_a);
  out += R"(,"langB":)";
  json::append_string(out, snapshot.settings.lang_b);
  out += R"(,"maxEndpointDelayMs":)";
  out += std::to_string(snapshot.settings.max_endpoint_delay_ms);
  out += R"(,"ttsEnabled":)";
  out += snapshot.settings.tts_enabled ? "true" : "false";
  out += R"(,"activeInputs":[)";
  // The comma goes before each element but the first: no inputs give [], two inputs give one
  // comma.
  for (std::size_t i = 0; i < snapshot.active_inputs.size(); ++i) {
    if (i > 0)
      out += ',';
    json::append_string(out, audio::input_kind_name(snapshot.active_inputs[i]));
  }
  out += R"(],"sttConnection":)";
  json::append_string(out, stt::to_string(snapshot.stt_connection));
  out += '}';
}

std::string to_json(const SessionSnapshot& snapshot) {
  std::string out;
  append_session_snapshot(out, snapshot);
  return out;
}

}  // namespace quillora::session
