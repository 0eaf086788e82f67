/*
 * Builds script steps that play the relay's side of one speech synthesis. Small helpers each wrap
 * one JSON message, and the whole-clip functions chain them: wait for the request, announce the
 * format, send base64 audio, then end. The wait comes first because the replies echo the id of a
 * request that must already have arrived.
 */
#include "testing/relay_speech_replies.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "backend/text/base64.hpp"

namespace quillora::testing {

namespace {

std::string base64_of(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return text::encode_base64(std::span(data, bytes.size()), text::k_base64_standard);
}

}  // namespace

ws_script_step speech_reply_for(std::string_view request_id, std::string_view type,
                                std::string_view extra) {
  // The parts are pasted in without JSON escaping, so `extra` must be empty or start with a comma
  // and hold valid members, such as ,"format":"mp3".
  return ws_step::send_text{R"({"type":")" + std::string(type) + R"(","requestId":")" +
                            std::string(request_id) + "\"" + std::string(extra) + "}"};
}

ws_script_step speech_reply(std::string_view type, std::string_view extra) {
  return speech_reply_for(k_echo_request_id, type, extra);
}

ws_script_step speech_audio_start(std::string_view format) {
  return speech_reply("audio_start", R"(,"format":")" + std::string(format) + "\"");
}

ws_script_step speech_audio_chunk(std::string_view base64) {
  return speech_reply("audio_chunk", R"(,"data":")" + std::string(base64) + "\"");
}

ws_script_step speech_audio_end() {
  return speech_reply("audio_end");
}

ws_script_step speech_request_arrived(std::chrono::milliseconds limit) {
  return ws_step::wait_frames{1, limit};
}

std::string tone_pcm16(std::chrono::milliseconds length, double hz) {
  // Multiplying before dividing keeps short lengths exact: 20 ms gives 20 * 24000 / 1000 = 480
  // frames, or 960 bytes.
  const auto frames = static_cast<std::uint64_t>(length.count()) * k_speech_pcm_rate / 1000;
  std::string out;
  out.reserve(frames * 2);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double value = 0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) /
                                        static_cast<double>(k_speech_pcm_rate));
    // Going through int16_t keeps the sign as two's complement, and unsigned makes the shift yield
    // the plain high byte: -0.5 becomes -16383, 0xC001, sent as 01 C0.
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767.0));
    out.push_back(static_cast<char>(sample & 0xff));
    out.push_back(static_cast<char>(sample >> 8));
  }
  return out;
}

std::vector<ws_script_step> pcm_streaming_reply(std::string_view pcm, std::size_t piece_bytes) {
  // A size of 0 would never advance the loop below.
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  std::vector<ws_script_step> steps{speech_request_arrived(), speech_audio_start("pcm_streaming")};
  for (std::size_t at = 0; at < pcm.size(); at += piece_bytes)
    steps.push_back(speech_audio_chunk(base64_of(pcm.substr(at, piece_bytes))));
  steps.push_back(speech_audio_end());
  return steps;
}

std::vector<ws_script_step> pcm_tone_reply(std::chrono::milliseconds length, double hz,
                                           std::chrono::milliseconds piece) {
  // Doubling last keeps each piece a whole number of 2-byte samples: 20 ms gives 960 bytes.
  const auto piece_bytes = static_cast<std::size_t>(piece.count()) * k_speech_pcm_rate / 1000 * 2;
  return pcm_streaming_reply(tone_pcm16(length, hz), piece_bytes);
}

std::vector<ws_script_step> undecodable_clip_reply() {
  // The text is still encoded as proper base64, so only the audio decoding has something to
  // reject.
  return {speech_request_arrived(), speech_audio_start("mp3"),
          speech_audio_chunk(base64_of("these bytes are no audio of any kind")),
          speech_audio_end()};
}

}  // namespace quillora::testing
