#pragma once

#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include "backend/auth/desktop_auth_error.hpp"

namespace quillora::auth {

// The base-URL rule of the desktop API: the relay URL must be a bare origin.
//
// Accepts an absolute URL with a host, no user information (not even an empty "@"), no query and
// no fragment (not even an empty "?" or "#"), whose path is "/" or empty, with the scheme "https",
// or "http" when `net::is_local_host` accepts the host. The returned URL has its scheme and host in
// lower case and the path "/" (an empty path is given the root, as a browser would).
//
// Parsing is RFC 3986 as `net::parse_absolute_url` reads it (an authority ends at the first "/",
// "?" or "#": "https://10.0.0.1.nip.io" is a host name, "https://host:443x" is refused), with
// the WHATWG-like touches that matter here: case-folded
// scheme and host, dot segments removed, an empty port dropped. Scheme, host and port follow
// `net::make_endpoint`, the rule every connection applies: the host is an IP address or a plain
// DNS name, the port 1 to 65535. Input that a browser would repair but RFC 3986 refuses (white
// space, backslashes, non-ASCII host names) fails. Every failure is
// `DesktopAuthError::desktop_api_unavailable()`. Pure and thread-safe.
[[nodiscard]] boost::system::result<boost::urls::url, DesktopAuthError> validate_desktop_api_url(
    std::string_view text);

}  // namespace quillora::auth
