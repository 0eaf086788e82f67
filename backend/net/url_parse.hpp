#pragma once

#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

namespace quillora::net {

// The one parse of an absolute URL in the program. Every URL that arrives as text (from the
// environment, the configuration, a relay answer) goes through here, never through
// boost::urls::parse_uri directly; `make_endpoint` applies it again to the text of any URL it is
// handed, so a connection follows this reading whatever parsed the URL before.
//
// The grammar is RFC 3986 `absolute-URI` with an optional fragment, as Boost.URL reads it, with
// one rule added where Boost.URL 1.81 goes wrong: an authority ends at the first "/", "?" or "#"
// (or at the end of the text), and all of it is user information, host and port. Boost.URL
// instead stops the authority where its host or port rule stops matching and takes the rest as a
// path that does not begin with "/". That bites twice:
//  - A host that begins with a dotted quad ("https://10.0.0.1.nip.io/x") is read as the IPv4
//    address 10.0.0.1 and the path ".nip.io/x". Here it is the reg-name "10.0.0.1.nip.io", with
//    the port, path, query and fragment that follow it.
//  - A port followed by other characters ("wss://host:443x/p") is read as port 443 and path
//    "x/p". Here it is refused.
// Anything else that Boost.URL accepts but that leaves characters between the authority and the
// next "/", "?", "#" is refused as well.
//
// The result's text is `text` unchanged, and its parts (host type, host, port, path) are the
// reading described here, even where Boost.URL would read that same text differently: never
// parse `buffer()` of the result with Boost.URL again, call this function. Boost.URL's own
// operations on the result (resolve, normalize, setters) keep its parts; their result's text is
// read back through here too.
//
// Failure: Boost.URL's error for text that is not an absolute URL, or
// `boost::urls::grammar::error::leftover` for an authority that does not end where it must.
// Pure and thread-safe.
[[nodiscard]] boost::system::result<boost::urls::url> parse_absolute_url(std::string_view text);

}  // namespace quillora::net
