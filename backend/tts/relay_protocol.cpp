/*
 * Writes the synthesis request as JSON and turns a reply frame into a typed event or an error. A
 * reply passes three gates in order: the strict reader checks its shape, its id is looked up among
 * the pending ones, and only then does its type pick the event. So a malformed frame is an error
 * whichever request it names, while an unknown type or bad audio matters only for a pending
 * request. Nothing is kept between calls, and the order of start, chunks and end is not checked
 * here.
 */
#include "backend/tts/relay_protocol.hpp"

#include <algorithm>
#include <utility>

#include "backend/error/redaction.hpp"
#include "backend/json/object_writer.hpp"
#include "backend/json/reader.hpp"
#include "backend/text/base64.hpp"
#include "backend/tts/relay_errors.hpp"
#include "backend/tts/voices.hpp"

namespace quillora::tts {

TtsSynthesizeRequest TtsSynthesizeRequest::create(std::string request_id, std::string text,
                                                  std::string_view lang) {
  auto voice = tts_voice_for_language(lang);
  // Speaking rate and volume gain keep their member defaults.
  TtsSynthesizeRequest out;
  out.request_id = std::move(request_id);
  out.text = std::move(text);
  out.language_code = std::move(voice.language_code);
  out.voice_name = std::move(voice.voice_name);
  return out;
}

std::string to_json(const TtsSynthesizeRequest& request) {
  std::string out;
  // A starting size only: escapes in the text or a long id can make the string grow past it.
  out.reserve(128 + request.text.size());
  json::object_writer o(out);
  o.string("type", "synthesize")
      .string("requestId", request.request_id)
      .string("text", request.text)
      .string("languageCode", request.language_code)
      .string_if_present("voiceName", request.voice_name);
  // 1.0 and 16.0 widen to double exactly; 0.1F would become about 0.100000001490116.
  json::append_double(o.key("speakingRate"), static_cast<double>(request.speaking_rate));
  json::append_double(o.key("volumeGainDb"), static_cast<double>(request.volume_gain_db));
  o.end();
  return out;
}

void describe(json::record<RawTtsResponse>& r) {
  r.name("struct RawTtsResponse");
  r.required("type", &RawTtsResponse::type);
  r.required("requestId", &RawTtsResponse::request_id);
  r.optional("format", &RawTtsResponse::format);
  r.optional("data", &RawTtsResponse::data);
  r.optional("message", &RawTtsResponse::message);
  r.objects_only();
}

std::string hide_secret(std::string text, std::string_view secret) {
  // An empty string is found at every position, so the loop below would insert markers without
  // end.
  if (secret.empty())
    return text;
  constexpr std::string_view k_hidden = "[REDACTED]";
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), k_hidden);
    // Resumes behind the marker, so a secret such as "RED" is not found again inside it. With "ab"
    // in "xaby", the match at 1 gives "x[REDACTED]y" and the search goes on at 11.
    at += k_hidden.size();
  }
  return text;
}

boost::system::result<TtsRelayEvent, error::AppError> parse_tts_message(
    std::string_view text, std::span<const std::string> pending_ids,
    const credentials::secret_string& proof) {
  auto read = json::read<RawTtsResponse>(text);
  if (!read)
    return tts_invalid_message(hide_secret(read.error().with_position(), proof.expose()));
  RawTtsResponse& reply = *read;

  TtsRelayEvent out;
  if (std::find(pending_ids.begin(), pending_ids.end(), reply.request_id) == pending_ids.end()) {
    out.value.emplace<TtsRelayEvent::ignored>();
  } else if (reply.type == "error") {
    // Only an absent or null message takes the default; an empty one stays empty.
    std::string message = reply.message ? std::move(*reply.message) : "TTS synthesis failed";
    auto& failure = out.value.emplace<TtsRelayEvent::failure>();
    failure.message = error::redact_sensitive_text(hide_secret(std::move(message), proof.expose()));
  } else if (reply.type == "audio_end") {
    out.value.emplace<TtsRelayEvent::end>();
  } else if (reply.type == "audio_start") {
    auto& start = out.value.emplace<TtsRelayEvent::start>();
    start.format = reply.format ? std::move(*reply.format) : std::string("mp3");
  } else if (reply.type == "audio_chunk") {
    // The view points into `reply`, which must stay unchanged until decoding is done.
    const std::string_view data = reply.data ? std::string_view(*reply.data) : std::string_view();
    auto& piece = out.value.emplace<TtsRelayEvent::chunk>();
    piece.bytes.reserve(text::base64_decoded_size_bound(data.size()));
    text::base64_error refused;
    // A refusal drops `out` together with any bytes already decoded.
    if (!text::decode_base64_into(data, text::k_base64_standard, piece.bytes, refused))
      return tts_invalid_audio_chunk(refused.describe());
  } else {
    return tts_unknown_message();
  }
  return out;
}

}  // namespace quillora::tts
