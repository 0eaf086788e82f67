#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "backend/error/app_error.hpp"
#include "backend/json/sinks.hpp"

// What the speech provider sends on its real-time socket, and how the program reads it.
//
// Everything here is pure and thread-safe; the reader task calls `parse_soniox_message` once per
// non-empty Text frame, in arrival order.
namespace quillora::stt {

// The two markers the provider mixes into the token list. Matched byte for byte: "<END>" or
// " <end>" are ordinary text.
inline constexpr std::string_view k_endpoint_token = "<end>";
inline constexpr std::string_view k_finalized_token = "<fin>";

// The one `translation_status` that makes a token a translation; anything else is original text.
inline constexpr std::string_view k_translation_status = "translation";
// The `translation_status` of original text that the provider will not translate (spoken in a
// language outside the translation's pair).
inline constexpr std::string_view k_untranslated_status = "none";

struct SonioxToken {
  std::string text;  // absent: empty
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> end_ms;
  double confidence = 0.0;
  bool is_final = false;
  std::optional<std::string> speaker;
  std::optional<std::string> language;
  std::optional<std::string> translation_status;
  std::optional<std::string> source_language;

  friend bool operator==(const SonioxToken&, const SonioxToken&) = default;
};

// One result message as it stands on the wire, before the control tokens are taken out.
struct RawSonioxResult {
  std::vector<SonioxToken> tokens;
  std::uint64_t final_audio_proc_ms = 0;
  std::uint64_t total_audio_proc_ms = 0;
  bool finished = false;
};

// A parsed result, as the reader hands it on.
struct SonioxResult {
  std::vector<SonioxToken> tokens;  // without control tokens, in message order
  std::uint64_t final_audio_proc_ms = 0;
  std::uint64_t total_audio_proc_ms = 0;
  bool finished = false;
  bool endpoint = false;   // the message held "<end>"
  bool finalized = false;  // `finished`, or the message held "<fin>"

  friend bool operator==(const SonioxResult&, const SonioxResult&) = default;
};

// Read rules (object by key, array by position in declared order, unknown keys ignored, a key
// twice refused). Both records accept short arrays: every field has a value for "absent".
void describe(json::record<SonioxToken>& r);
void describe(json::record<RawSonioxResult>& r);

[[nodiscard]] bool is_control_token(const SonioxToken& token) noexcept;

// `tokens` without the control tokens, the others in their order.
[[nodiscard]] std::vector<SonioxToken> drop_control_tokens(std::vector<SonioxToken> tokens);

using token_refs = std::vector<std::reference_wrapper<const SonioxToken>>;

// The matching tokens of `tokens`, in list order, without copying; valid while `tokens` lives
// unchanged.
[[nodiscard]] token_refs original_tokens(const std::vector<SonioxToken>& tokens);
[[nodiscard]] token_refs translation_tokens(const std::vector<SonioxToken>& tokens);

// The text of one provider Text frame into a result, or into one of three errors, all
// recoverable:
// - "soniox_invalid_message": the text is not one complete JSON value;
// - "soniox_<code>": an object holding `error_code` or `error_message`, whatever else it holds
//   (the provider's message is redacted);
// - "soniox_invalid_result": JSON of any other shape than a result.
[[nodiscard]] boost::system::result<SonioxResult, error::AppError> parse_soniox_message(
    std::string_view text);

}  // namespace quillora::stt
