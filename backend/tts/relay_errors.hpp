#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"

// The errors of the relay's text-to-speech conversation: the endpoint, the proof, the connection,
// the replies and the race against the deadline and cancellation. All have source "tts" and are
// recoverable. Factories that take `text` carry the text of the lower error (the WebSocket
// client's, the JSON reader's, the base64 decoder's, the relay's), which AppError's constructors
// pass through the general redaction. Pure and thread-safe.
namespace quillora::tts {

// Every row, for the check across all modules' tables.
[[nodiscard]] std::span<const error::error_row> relay_tts_error_rows() noexcept;

[[nodiscard]] error::AppError tts_invalid_endpoint(std::string text);
[[nodiscard]] error::AppError tts_proof_invalid();
[[nodiscard]] error::AppError tts_connect_failed(std::string text);
[[nodiscard]] error::AppError tts_request_failed(std::string text);
[[nodiscard]] error::AppError tts_response_failed(std::string text);
[[nodiscard]] error::AppError tts_response_too_large();
[[nodiscard]] error::AppError tts_connection_closed();
// The relay's own description of its failure, already rid of the proof and redacted.
[[nodiscard]] error::AppError tts_synthesis_failed(std::string text);
// "Invalid TTS response: " and the reader's description.
[[nodiscard]] error::AppError tts_invalid_message(std::string_view reader_error);
[[nodiscard]] error::AppError tts_unknown_message();
// "Invalid TTS audio chunk: " and the decoder's description.
[[nodiscard]] error::AppError tts_invalid_audio_chunk(std::string_view decoder_error);
[[nodiscard]] error::AppError tts_synthesis_timeout();
[[nodiscard]] error::AppError tts_synthesis_cancelled();

}  // namespace quillora::tts
