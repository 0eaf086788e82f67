#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/error/app_error.hpp"

namespace quillora::tts {

// The relay's text-to-speech WebSocket URL from the relay server URL: scheme and host lower-cased,
// "https" made "wss" ("wss" kept), "http" made "ws" and "ws" kept only for a local host
// (`net::is_local_host`), a port equal to the scheme's default dropped, the path made "/ws/tts",
// query and fragment removed; user information (which the WebSocket client never sends), host and
// any other port kept. So "https://relay.example:8443/api?x#y" gives
// "wss://relay.example:8443/ws/tts" and "http://localhost:8080" gives "ws://localhost:8080/ws/tts".
//
// Refusals, all "tts_invalid_endpoint": text that is no absolute URL (the parser's description),
// no host, plain http or ws for a host that is not local, and any other scheme ("TTS endpoint must
// use HTTP(S) or WS(S)"). No message quotes the URL. Pure and thread-safe.
[[nodiscard]] boost::system::result<std::string, error::AppError> normalize_tts_endpoint(
    std::string_view relay_url);

}  // namespace quillora::tts
