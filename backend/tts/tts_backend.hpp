#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"
#include "backend/tts/tts_status.hpp"

// The two collaborators of the text-to-speech manager, known only by these interfaces: the
// synthesis back end (the relay client, or `UnavailableTtsBackend` when the relay cannot be used)
// and the player (the bridge to the hidden audio window). Every operation may be called from any
// task and thread while other operations of the same object are in progress: `cancel` and `stop`
// typically arrive while a `synthesize` or a `play` waits.
namespace quillora::tts {

template <class T>
using tts_result = boost::system::result<T, error::AppError>;

// One queued speech request.
struct TtsRequest {
  std::string id;    // "tts_" and a lower-case hyphenated version-4 UUID
  std::string text;  // trimmed, never empty
  std::string lang;  // as the cue gave it
  TtsOutputRoute route =
      TtsOutputRoute::speaker;  // never mute; neither synthesis nor play reads it
};

// The audio of one request, taken over by the player.
struct TtsClip {
  std::string id;  // the request's id
  std::string format;
  std::vector<std::uint8_t> bytes;
};

class TtsBackend {
 public:
  virtual ~TtsBackend() = default;
  virtual boost::asio::awaitable<tts_result<TtsClip>> synthesize(const TtsRequest& request) = 0;
  // Abandons every synthesis in progress (each then yields an error). Never fails.
  virtual boost::asio::awaitable<void> cancel() = 0;
};

// Whether the request a clip was made for is still wanted: false once a stop has come since the
// request was taken from the queue. Cheap and non-blocking (an atomic read): the player calls it
// while it holds a lock.
using still_current = std::function<bool()>;

class TtsPlayer {
 public:
  virtual ~TtsPlayer() = default;
  // Success once the clip was played to its end. `current` is asked in the same step that hands
  // the clip on to be played: when it answers false nothing is handed on and the play fails, so a
  // stop that came after the caller's own last look still keeps the clip from being heard.
  virtual boost::asio::awaitable<tts_result<void>> play(TtsClip clip, still_current current) = 0;
  // Ends the current and every pending play (each then yields an error). Never fails.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// The back end without a relay server: every synthesis fails at once with
// "tts_endpoint_unavailable", whatever made the relay unusable. Stateless.
class UnavailableTtsBackend final : public TtsBackend {
 public:
  boost::asio::awaitable<tts_result<TtsClip>> synthesize(const TtsRequest& request) override;
  boost::asio::awaitable<void> cancel() override;
};

// "tts_endpoint_unavailable", for the check across all tables.
[[nodiscard]] std::span<const error::error_row> tts_error_rows() noexcept;

}  // namespace quillora::tts
