#pragma once

// Replies of the relay's speech socket, as steps of a `fake_provider` script: the messages of one
// synthesis for the request the connection received last (its id echoed), and whole clips made of
// them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_provider.hpp"

namespace quillora::testing {

// A reply for the request `request_id`: {"type":<type>,"requestId":<id><extra>}.
[[nodiscard]] ws_script_step speech_reply_for(std::string_view request_id, std::string_view type,
                                              std::string_view extra = "");
// A reply for the request the connection received last.
[[nodiscard]] ws_script_step speech_reply(std::string_view type, std::string_view extra = "");
[[nodiscard]] ws_script_step speech_audio_start(std::string_view format);
[[nodiscard]] ws_script_step speech_audio_chunk(std::string_view base64);
[[nodiscard]] ws_script_step speech_audio_end();
// The script's first step: the request frame has arrived.
[[nodiscard]] ws_script_step speech_request_arrived(
    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The relay's raw PCM: mono, 16-bit little-endian, at this rate.
inline constexpr std::uint32_t k_speech_pcm_rate = 24000;

// `length` of a sine of `hz` at half amplitude, as raw PCM.
[[nodiscard]] std::string tone_pcm16(std::chrono::milliseconds length, double hz);
// The whole answer to one request: "audio_start" with "pcm_streaming", `pcm` in standard base64
// pieces of `piece_bytes` each (the last may be shorter), "audio_end". Preceded by
// `speech_request_arrived`.
[[nodiscard]] std::vector<ws_script_step> pcm_streaming_reply(std::string_view pcm,
                                                              std::size_t piece_bytes);
// `pcm_streaming_reply` of `tone_pcm16(length, hz)` in pieces of `piece`'s length.
[[nodiscard]] std::vector<ws_script_step> pcm_tone_reply(std::chrono::milliseconds length,
                                                         double hz,
                                                         std::chrono::milliseconds piece);
// The whole answer to one request: an "mp3" clip whose bytes no decoder takes.
[[nodiscard]] std::vector<ws_script_step> undecodable_clip_reply();

}  // namespace quillora::testing
