/*
 * Supplies the back end used when speech cannot be synthesised: a synthesis ends at once with the
 * one error row defined here, and the same row is handed out for checks across error tables.
 */
#include "backend/tts/tts_backend.hpp"

#include <array>

namespace quillora::tts {

namespace {

constexpr error::error_row k_tts_endpoint_unavailable{
    "tts_endpoint_unavailable", "tts",
    "TTS is unavailable because RTT_SERVER_URL is not configured", true,
    "Configure RTT_SERVER_URL or disable translated speech"};
constexpr std::array k_tts_rows{k_tts_endpoint_unavailable};

}  // namespace

boost::asio::awaitable<tts_result<TtsClip>> UnavailableTtsBackend::synthesize(
    const TtsRequest& /*request*/) {
  co_return error::make_error(k_tts_endpoint_unavailable);
}

boost::asio::awaitable<void> UnavailableTtsBackend::cancel() {
  co_return;
}

// The span views a constant of static storage duration, so callers may keep it.
std::span<const error::error_row> tts_error_rows() noexcept {
  return k_tts_rows;
}

}  // namespace quillora::tts
