/*
 * Turns the page's JSON into optional fields and those into the complete settings a session runs
 * with. Reading checks only the form, so an absent field stays empty until validation fills in the
 * default from stt::SessionSettings and checks the delay range.
 */
#include "backend/session/session_settings_input.hpp"

#include <utility>

#include "backend/json/reader.hpp"
#include "backend/session/session_errors.hpp"
#include "backend/text/language_code.hpp"

namespace quillora::session {

namespace {

constexpr std::uint32_t k_min_endpoint_delay_ms = 500;
constexpr std::uint32_t k_max_endpoint_delay_ms = 3000;

}  // namespace

// The fields stand in the order that the array form uses, so reordering these calls risks swapping
// langA and langB for such input.
void describe(json::record<SessionSettingsInput>& r) {
  r.name("struct SessionSettingsInput");
  r.optional("langA", &SessionSettingsInput::lang_a);
  r.optional("langB", &SessionSettingsInput::lang_b);
  r.optional("maxEndpointDelayMs", &SessionSettingsInput::max_endpoint_delay_ms);
  r.optional("ttsEnabled", &SessionSettingsInput::tts_enabled);
}

boost::system::result<SessionSettingsInput, json::read_error> read_session_settings_input(
    std::string_view text) {
  return json::read<SessionSettingsInput>(text);
}

boost::system::result<SessionSettingsInput, json::read_error>
read_session_settings_input_from_value(const boost::json::value& value) {
  return json::read_value<SessionSettingsInput>(value);
}

boost::system::result<stt::SessionSettings, error::AppError> validate_session_settings(
    SessionSettingsInput input) {
  const stt::SessionSettings defaults;
  const std::uint32_t delay = input.max_endpoint_delay_ms.value_or(defaults.max_endpoint_delay_ms);
  // Both ends are allowed: 500 and 3000 pass, 499 and 3001 are refused. An absent delay has
  // already become the default 1500 and passes too.
  if (delay < k_min_endpoint_delay_ms || delay > k_max_endpoint_delay_ms)
    return invalid_endpoint_delay_error();
  stt::SessionSettings settings;
  // The default goes through the same normalisation as a language that was sent, so both end up in
  // one form.
  settings.lang_a = text::normalize_language_code(input.lang_a.value_or(defaults.lang_a));
  settings.lang_b = text::normalize_language_code(input.lang_b.value_or(defaults.lang_b));
  settings.max_endpoint_delay_ms = delay;
  settings.tts_enabled = input.tts_enabled.value_or(defaults.tts_enabled);
  return settings;
}

}  // namespace quillora::session
