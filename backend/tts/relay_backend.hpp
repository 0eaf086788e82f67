#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/error/app_error.hpp"
#include "backend/net/tls.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/tts/tts_backend.hpp"

// The relay's text-to-speech back end. Each synthesis is one short conversation on a WebSocket of
// its own to "/ws/tts": the handshake carries "authorization: Bearer <proof>" (the usage lease's
// text-to-speech proof), then one request frame goes out, the relay streams the audio back as
// base64 pieces up to "audio_end", the client closes and returns the clip; raw PCM
// ("pcm_streaming") is framed as WAV at 24 kHz.
//
// Time: the conversation up to "audio_end" has ten seconds in all (proof, connecting, sending,
// receiving), measured on the clock given; past them the synthesis fails with
// "tts_synthesis_timeout". The close frame after "audio_end" then waits at most one second for the
// relay's answer, and its failure or time-out costs nothing: the clip is complete and is returned.
//
// Cancellation: `cancel` ends every synthesis under way at that moment, at once and whatever the
// network does, with "tts_synthesis_cancelled"; a synthesis that starts afterwards is not touched.
// A synthesis that ends in any error, or is abandoned at the deadline or a cancel, drops its
// connection without a close frame, and nothing it collected is kept.
//
// Bounds: a reply frame over 4 MiB, or pieces over 16 MiB in all, end the synthesis with
// "tts_response_too_large".
//
// Secrecy: the proof goes only into the handshake's header, which the WebSocket client never
// writes anywhere; every occurrence of it in a relay "error" message is replaced before the
// message is redacted, and no error text names the endpoint (its user information included).
//
// Threads and lifetime: shared by the application state and the manager; nothing in it changes
// after construction but the cancel counter. `synthesize` runs on the caller's task (any io_context
// executor) and may run several times at once, each with its own connection; `cancel` may come
// from any task and thread. The connection's own work runs as a child task that owns copies of
// everything it needs, so an abandoned one never reaches back into the back end.
namespace quillora::tts {

inline constexpr std::chrono::seconds k_tts_synthesis_limit{10};
inline constexpr std::chrono::seconds k_tts_close_limit{1};
inline constexpr std::size_t k_tts_max_frame_size = std::size_t{4} * 1024 * 1024;
inline constexpr std::size_t k_tts_max_audio_size = std::size_t{16} * 1024 * 1024;
// The rate of the relay's raw PCM.
inline constexpr std::uint32_t k_tts_pcm_sample_rate = 24000;

// The text-to-speech proof of the active usage lease, asked for at the start of every synthesis;
// its error is the synthesis's, unchanged. Called on the synthesis's task; must not block for long.
using tts_proof_source =
    std::function<boost::system::result<credentials::secret_string, error::AppError>()>;

struct relay_tts_options {
  // Measures the ten seconds and the close's second. Null: the process's real clock. Must outlive
  // the back end and every synthesis.
  std::shared_ptr<runtime::clock> clock;
  // Tests add the certificate authority they made; the program leaves it empty.
  net::tls_options tls;
};

class RelayTtsBackend final : public TtsBackend {
 public:
  // The back end over `normalize_tts_endpoint(relay_url)`, whose refusal is the only failure.
  [[nodiscard]] static boost::system::result<std::shared_ptr<RelayTtsBackend>, error::AppError>
  create(std::string_view relay_url, tts_proof_source proof, relay_tts_options options = {});

  RelayTtsBackend(const RelayTtsBackend&) = delete;
  RelayTtsBackend& operator=(const RelayTtsBackend&) = delete;

  // The WebSocket URL every synthesis connects to.
  [[nodiscard]] const std::string& endpoint() const noexcept { return m_endpoint; }

  // The clip of `request` ("wav" for raw PCM, else the relay's format, "mp3" when it named none),
  // or an error: the proof's, or one of the relay errors (relay_errors.hpp).
  boost::asio::awaitable<tts_result<TtsClip>> synthesize(const TtsRequest& request) override;

  // Ends every synthesis under way now. Returns at once; never fails.
  boost::asio::awaitable<void> cancel() override;

 private:
  RelayTtsBackend(std::string endpoint, tts_proof_source proof, relay_tts_options options);

  // Returns once `cancel` has been called since the counter stood at `start`.
  boost::asio::awaitable<void> cancelled_since(std::uint64_t start);

  const std::string m_endpoint;
  const tts_proof_source m_proof;
  const relay_tts_options m_options;
  std::atomic<std::uint64_t> m_cancel_counter{0};
  runtime::notify m_cancel_notify;
};

}  // namespace quillora::tts
