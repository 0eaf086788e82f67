#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/commands/argument_types.hpp"
#include "backend/commands/command_item.hpp"
#include "backend/commands/translation.hpp"
#include "backend/entitlement/entitlement_source.hpp"
#include "backend/session/session_settings_input.hpp"

// The argument readers of the commands: each takes one key of the request's JSON object and
// gives the value or the reply text of the failure.
//
// Every failure reads "invalid args `{key}` for command `{command}`: {reason}", with the reason:
// - a bytes payload: "command {command} expected a value for key {key} but the IPC call used a
//   bytes payload";
// - a required key that is absent, or a payload that is not an object: "command {command}
//   missing required key {key}";
// - a value of the wrong form: the strict reader's message ("missing field `text`", "invalid
//   length 3, expected struct TranslationRequest with 4 elements", "invalid type: floating point
//   `24.0`, expected u32", ...);
// - the key given twice in the payload object: "duplicate field `{key}`" (a repeated key inside
//   an argument's own object is refused the same way);
// - a payload that is not JSON text at all: what is wrong with it and where ("syntax error at
//   line 1 column 12", "incomplete JSON ...", "invalid UTF-8 ...").
// Only the value under the key being read is converted, so a reason always belongs to that key:
// a number out of range ("number out of range at ..."), bytes that are no UTF-8 ("invalid
// UTF-8 at ...") or a lone surrogate ("lone surrogate in a \u escape at ...") in it are named; the
// same under a key the command does not take is ignored, as that key is. An integer no 64-bit
// type holds is an integer out of range ("invalid value: integer `18446744073709551616`, expected
// u32"). The reply text is redacted (`redact_sensitive_text`): a reason may quote the page's
// value.
//
// Context arguments (the application state, the calling window) are never read from the payload.
// Readers keep no state and may run on any thread. Each walks the payload text on its own (the
// pages' payloads are a few hundred bytes), so a command with three arguments parses it
// three times.
namespace quillora::commands {

template <class T>
using argument_result = boost::system::result<T, argument_error>;

// A JSON string.
[[nodiscard]] argument_result<std::string> command_arg_text(const command_item& item);
// true or false; 0, 1, "true" and null are refused.
[[nodiscard]] argument_result<bool> command_arg_bool(const command_item& item);
// A string, or null, or the key absent (both give no value).
[[nodiscard]] argument_result<std::optional<std::string>> command_arg_optional_text(
    const command_item& item);
// An integer from 0 to 4294967295 as written: 24.0, 1e3 and -0 are refused like -1.
[[nodiscard]] argument_result<std::uint32_t> command_arg_u32(const command_item& item);

// A JSON string as a language, given as its key of the route table (`normalize_language_code`).
// A key longer than `k_max_language_key` characters is no language: refused with "invalid length
// {n}, expected a language code of at most 35 characters", n its length. The bound keeps the
// table, and every answer that lists it, small whatever a page sends.
inline constexpr std::size_t k_max_language_key = 35;
[[nodiscard]] argument_result<std::string> command_arg_language_key(const command_item& item);

// "mute", "speaker" or "earphone", or an object with exactly one of those keys and null as its
// value ({"speaker":null}).
[[nodiscard]] argument_result<TtsOutputRoute> command_arg_tts_route(const command_item& item);

// Object form: "text", "sourceLang" and "targetLang" required (the first absent one is named),
// "provider" a string or null and optional, other keys ignored. Array form: exactly four elements
// in that order, the fourth a string or null.
[[nodiscard]] argument_result<TranslationRequest> command_arg_translation_request(
    const command_item& item);

// Object form: "layout" (string), "fontSize" and "visibleLines" (u32), "reset" (bool), all
// required, other keys ignored. Array form: exactly four elements in that order.
[[nodiscard]] argument_result<SubtitlePreferences> command_arg_subtitle_preferences(
    const command_item& item);

// `session::SessionSettingsInput`'s object or array form; its defaults and checks come later,
// from validation.
[[nodiscard]] argument_result<session::SessionSettingsInput> command_arg_session_settings(
    const command_item& item);

// `entitlement::EntitlementSource`'s object form tagged by "type".
[[nodiscard]] argument_result<entitlement::EntitlementSource> command_arg_entitlement_source(
    const command_item& item);

// A page channel that the shell resolved from the argument; absent: "missing required key".
[[nodiscard]] argument_result<std::shared_ptr<shell::page_channel>> command_arg_channel(
    const command_item& item);

// The reply when a command needs the application state and none is registered:
// "state not managed for field `{key}` on command `{command}`. You must call `.manage()` before
// using this command".
[[nodiscard]] argument_error state_not_managed(std::string_view command,
                                               std::string_view key = "state");

// The application state the shell keeps registered, for a command that takes `state`; null when
// none is. The payload is not looked at: a "state" (or "app") key there is ignored like any key
// the command does not take.
template <class State>
[[nodiscard]] argument_result<State*> command_arg_state(const command_item& item,
                                                        State* registered) {
  if (!registered)
    return state_not_managed(item.command, item.key);
  return registered;
}

}  // namespace quillora::commands
