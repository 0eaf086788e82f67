#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/error/app_error.hpp"
#include "backend/net/http_client.hpp"
#include "backend/net/tls.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/stt/temp_key.hpp"

// The exchange of a usage lease's bootstrap proof for a single-use provider key at the relay
// server.
namespace quillora::stt {

// Relative to the relay URL, resolved by RFC 3986: a relay URL with a path loses its last segment.
inline constexpr std::string_view k_temp_key_path = "api/v1/soniox/temp-key";
inline constexpr std::string_view k_temp_key_usage_type = "transcribe_websocket";

// The one time limit of the whole exchange, from connecting to the end of the answer body.
inline constexpr std::chrono::seconds k_temp_key_timeout{5};

struct TempKeyRequestOptions {
  std::chrono::milliseconds timeout = k_temp_key_timeout;
  net::tls_options tls;       // tests add their certificate authority
  net::resolve_step resolve;  // tests put in a slow lookup; empty: the system resolver
};

// The endpoint for `relay_url` (normalised: no surrounding white space, no trailing "/"):
// https, or http for a local host only. The relay URL is read by `net::parse_absolute_url`. Fails
// with "invalid_endpoint": "Relay server URL is invalid" (not an absolute URL, or resolution
// failed) or "Relay server URL must use HTTPS".
[[nodiscard]] boost::system::result<boost::urls::url, error::AppError> temp_key_endpoint(
    std::string_view relay_url);

// Reads the body of a success answer, refusing one that declares or brings more than 65,536
// bytes ("Temporary key response exceeds 64 KiB"), as soon as that shows; any other failed read
// is "Temporary key response could not be read", without the underlying text.
boost::asio::awaitable<boost::system::result<std::string, error::AppError>> read_temp_key_body(
    net::http_client& client);

// POSTs {"lease_id":…,"usage_type":"transcribe_websocket"} with the bearer proof to the relay's
// temporary-key endpoint on a client of its own (no redirects), and checks the answer
// (temp_key.hpp). One limit, `options.timeout` measured on `clock`, covers the whole exchange from
// connecting to the end of the body: "Temporary key request failed" when it passes before the
// answer's status (also while the relay's name is still being resolved: no connection is made
// after it), "Temporary key response could not be read" when it passes during the body.
// The expiry is compared with `clock.system_now()` taken after the answer has been read. The proof
// goes into the Authorization header only, marked sensitive; no error text holds the proof, the
// key, the body or the client's error text. Runs on the caller's executor; `clock` must outlive the
// call.
boost::asio::awaitable<boost::system::result<TempKey, error::AppError>> request_temp_key(
    std::string relay_url, std::string lease_id, credentials::secret_string proof,
    runtime::clock& clock, TempKeyRequestOptions options = {});

}  // namespace quillora::stt
