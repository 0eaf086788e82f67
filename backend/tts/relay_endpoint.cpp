/*
 * Derives the speech WebSocket URL from the relay's base URL. The text is parsed and normalized,
 * its scheme and host are checked, and then scheme, port, path, query and fragment are rewritten
 * in place.
 */
#include "backend/tts/relay_endpoint.hpp"

#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include "backend/net/local_host.hpp"
#include "backend/net/url_parse.hpp"
#include "backend/tts/relay_errors.hpp"

namespace quillora::tts {

namespace {

using boost::urls::scheme;

}  // namespace

boost::system::result<std::string, error::AppError> normalize_tts_endpoint(
    std::string_view relay_url) {
  auto parsed = net::parse_absolute_url(relay_url);
  if (!parsed)
    return tts_invalid_endpoint(parsed.error().message());
  boost::urls::url u = std::move(*parsed);
  u.normalize_scheme();
  u.normalize_authority();

  // Remembered before the rewrite below changes the scheme. The default port chosen from it stays
  // right afterwards, because https and wss share 443, and http and ws share 80.
  const scheme given = u.scheme_id();
  std::uint16_t default_port = 0;
  switch (given) {
    case scheme::https:
    case scheme::wss:
      default_port = 443;
      break;
    case scheme::http:
    case scheme::ws:
      default_port = 80;
      break;
    default:
      return tts_invalid_endpoint("TTS endpoint must use HTTP(S) or WS(S)");
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return tts_invalid_endpoint("TTS endpoint has no host");
  if ((given == scheme::http || given == scheme::ws) && !net::is_local_host(u.host()))
    return tts_invalid_endpoint("TTS endpoint must use HTTPS or WSS unless its host is local");

  if (given == scheme::https)
    u.set_scheme_id(scheme::wss);
  else if (given == scheme::http)
    u.set_scheme_id(scheme::ws);
  if (u.has_port() && (u.port().empty() || u.port_number() == default_port))
    u.remove_port();
  u.set_encoded_path("/ws/tts");
  u.remove_query();
  u.remove_fragment();
  return boost::system::result<std::string, error::AppError>(boost::system::in_place_value,
                                                             u.buffer());
}

}  // namespace quillora::tts
