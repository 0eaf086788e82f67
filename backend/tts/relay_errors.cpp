/*
 * Defines the errors of the relay speech back end as constant rows and offers one function per row
 * to build the error. Rows with a fixed text are used as they are; for the others the function
 * supplies a text made at run time. The rows are also gathered in one array, which
 * relay_tts_error_rows exposes as a read-only view.
 */
#include "backend/tts/relay_errors.hpp"

#include <array>
#include <utility>

namespace quillora::tts {

namespace {

// The advice shared by most rows. Replies that cannot be understood advise reconnecting instead,
// and a bad audio chunk has wording of its own.
constexpr std::string_view k_retry = "Retry TTS or continue with TTS disabled";
constexpr std::string_view k_reconnect = "Reconnect the TTS service";

constexpr error::error_row k_invalid_endpoint{"tts_invalid_endpoint", "tts", "", true, k_retry};
constexpr error::error_row k_proof_invalid{"tts_proof_invalid", "tts",
                                           "TTS authorization proof is invalid", true, k_retry};
constexpr error::error_row k_connect_failed{"tts_connect_failed", "tts", "", true, k_retry};
constexpr error::error_row k_request_failed{"tts_request_failed", "tts", "", true, k_retry};
// Covers a stream that broke off, a failed read, and a synthesis task that ended without returning
// a result.
constexpr error::error_row k_response_failed{"tts_response_failed", "tts", "", true, k_retry};
constexpr error::error_row k_response_too_large{"tts_response_too_large", "tts",
                                                "TTS response is too large", true, k_retry};
// Used when the relay ends the stream cleanly but too early; an unclean end gives
// k_response_failed.
constexpr error::error_row k_connection_closed{
    "tts_connection_closed", "tts", "TTS connection closed before audio_end", true, k_retry};
constexpr error::error_row k_synthesis_failed{"tts_synthesis_failed", "tts", "", true, k_retry};
constexpr error::error_row k_invalid_message{"tts_invalid_message", "tts", "", true, k_reconnect};
constexpr error::error_row k_unknown_message{"tts_unknown_message", "tts",
                                             "Unknown TTS response type", true, k_reconnect};
constexpr error::error_row k_invalid_audio_chunk{"tts_invalid_audio_chunk", "tts", "", true,
                                                 "Retry synthesis"};
// The duration is spelled out in the text, so a change to k_tts_synthesis_limit needs a matching
// change here.
constexpr error::error_row k_synthesis_timeout{"tts_synthesis_timeout", "tts",
                                               "TTS synthesis exceeded ten seconds", true, k_retry};
constexpr error::error_row k_synthesis_cancelled{"tts_synthesis_cancelled", "tts",
                                                 "TTS synthesis was cancelled", true, k_retry};

// Size and element type are deduced from this list. A new row must be added here as well, or its
// function would work while relay_tts_error_rows left it out.
constexpr std::array k_rows{k_invalid_endpoint,   k_proof_invalid,       k_connect_failed,
                            k_request_failed,     k_response_failed,     k_response_too_large,
                            k_connection_closed,  k_synthesis_failed,    k_invalid_message,
                            k_unknown_message,    k_invalid_audio_chunk, k_synthesis_timeout,
                            k_synthesis_cancelled};

}  // namespace

std::span<const error::error_row> relay_tts_error_rows() noexcept {
  // The span points at an array with static storage, so it stays valid for the whole run.
  return k_rows;
}

error::AppError tts_invalid_endpoint(std::string text) {
  return error::make_error(k_invalid_endpoint, std::move(text));
}
error::AppError tts_proof_invalid() {
  return error::make_error(k_proof_invalid);
}
// Serves both an endpoint that fails to parse when a synthesis starts and a connection that could
// not be opened.
error::AppError tts_connect_failed(std::string text) {
  return error::make_error(k_connect_failed, std::move(text));
}
error::AppError tts_request_failed(std::string text) {
  return error::make_error(k_request_failed, std::move(text));
}
error::AppError tts_response_failed(std::string text) {
  return error::make_error(k_response_failed, std::move(text));
}
error::AppError tts_response_too_large() {
  return error::make_error(k_response_too_large);
}
error::AppError tts_connection_closed() {
  return error::make_error(k_connection_closed);
}
// Takes over the message the relay sent with its failure event.
error::AppError tts_synthesis_failed(std::string text) {
  return error::make_error(k_synthesis_failed, std::move(text));
}
error::AppError tts_invalid_message(std::string_view reader_error) {
  // The view is copied into a string because the text is built by concatenation. A reader error of
  // "unexpected end" becomes "Invalid TTS response: unexpected end".
  return error::make_error(k_invalid_message, "Invalid TTS response: " + std::string(reader_error));
}
error::AppError tts_unknown_message() {
  return error::make_error(k_unknown_message);
}
error::AppError tts_invalid_audio_chunk(std::string_view decoder_error) {
  return error::make_error(k_invalid_audio_chunk,
                           "Invalid TTS audio chunk: " + std::string(decoder_error));
}
error::AppError tts_synthesis_timeout() {
  return error::make_error(k_synthesis_timeout);
}
// Returned for a cancel in either phase, so a cancel during the closing handshake gives this error
// although the audio was complete.
error::AppError tts_synthesis_cancelled() {
  return error::make_error(k_synthesis_cancelled);
}

}  // namespace quillora::tts
