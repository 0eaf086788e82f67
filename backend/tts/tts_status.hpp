#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backend/json/sinks.hpp"

// The records the text-to-speech manager shares with the route and status commands and with the
// controls window: the output route of a language, the per-language route table and the status,
// with their compact JSON forms (keys in the order the members are declared, each key beside its
// member). Pure code without Asio, so the page payloads' fuzz target links it alone.
//
// Writing only appends to the text; it fails only when the text cannot grow (std::bad_alloc).
namespace quillora::tts {

// Where a spoken translation of one language goes. JSON "mute", "speaker", "earphone".
enum class TtsOutputRoute { mute, speaker, earphone };

[[nodiscard]] std::string_view to_string(TtsOutputRoute route) noexcept;

// The reader's table: exactly the three texts; any other string is an "unknown variant" listing
// `mute`, `speaker` and `earphone`, a value that is not a string expects "variant identifier".
void describe(json::variants<TtsOutputRoute>& v);

// The route of each language that has one, keyed by language code in ascending byte order. A
// language without an entry is spoken (speaker); that default is never stored.
using TtsRouteSettings = std::map<std::string, TtsOutputRoute>;

// The text-to-speech state shown by the controls window.
struct TtsStatus {
  bool enabled = false;            // "enabled"
  bool is_playing = false;         // "isPlaying": a clip is being synthesised or played
  std::uint64_t queue_length = 0;  // "queueLength"
  // "routeSettings": one key per language code, in ascending byte order; {} when empty.
  TtsRouteSettings route_settings;

  friend bool operator==(const TtsStatus&, const TtsStatus&) = default;
};

void append_tts_status(std::string& out, const TtsStatus& status);
[[nodiscard]] std::string to_json(const TtsStatus& status);

}  // namespace quillora::tts
