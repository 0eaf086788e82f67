#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "backend/error/app_error.hpp"
#include "backend/json/read_error.hpp"
#include "backend/json/sinks.hpp"
#include "backend/stt/session_settings.hpp"

// The session settings as the controls page sends them, before validation. Every field is
// optional; an absent key and a JSON null mean the same (the default of validation).
namespace quillora::session {

struct SessionSettingsInput {
  std::optional<std::string> lang_a;                   // "langA"
  std::optional<std::string> lang_b;                   // "langB"
  std::optional<std::uint32_t> max_endpoint_delay_ms;  // "maxEndpointDelayMs"
  std::optional<bool> tts_enabled;                     // "ttsEnabled"

  friend bool operator==(const SessionSettingsInput&, const SessionSettingsInput&) = default;
};

// The reader's table: object form by key (other keys ignored, a repeated key refused with
// "duplicate field"), or an array of exactly four elements in the order langA, langB,
// maxEndpointDelayMs, ttsEnabled. The delay must be a JSON integer from 0 to 4294967295: a
// fraction ("24.0" too) is an "invalid type", a negative or larger number an "invalid value".
void describe(json::record<SessionSettingsInput>& r);

[[nodiscard]] boost::system::result<SessionSettingsInput, json::read_error>
read_session_settings_input(std::string_view text);
[[nodiscard]] boost::system::result<SessionSettingsInput, json::read_error>
read_session_settings_input_from_value(const boost::json::value& value);

// The settings a session runs with: the delay must lie within 500 to 3000 ms (default 1500),
// else "invalid_endpoint_delay" and the languages are not looked at; the languages are normalised
// by `text::normalize_language_code` (defaults "en" and "ko"); text-to-speech defaults to off.
// Empty or equal languages are accepted.
[[nodiscard]] boost::system::result<stt::SessionSettings, error::AppError>
validate_session_settings(SessionSettingsInput input);

}  // namespace quillora::session
