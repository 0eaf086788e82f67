#pragma once

#include <string>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>

#include "backend/net/net_error.hpp"

namespace quillora::net {

enum class url_family {
  http,       // https, or http for a local host
  websocket,  // wss, or ws for a local host
};

// Where one connection goes, taken from an absolute URL after the scheme rule has passed.
struct endpoint {
  bool tls = true;
  // The host as it is resolved: a host name as written (percent-decoded, letter case kept, a
  // trailing dot kept), or an IP address without the brackets of a URL. TLS drops one trailing
  // dot for the server name and the certificate check (tls.hpp).
  std::string host;
  bool host_is_ip = false;
  std::string port;         // decimal; the scheme's default when the URL names none
  std::string host_header;  // the Host header: the host as written in a URL, plus ":port" if given
  std::string target;       // the path ("/" when empty) and "?query"; the fragment is never sent
};

// Applies the one scheme rule of the program: TLS (https, wss) always passes; plain http or ws
// passes only for a local host (`is_local_host`), and is refused here, before any connection
// is made, with `insecure_scheme`.
//
// The URL's parts are read from its text by `parse_absolute_url` (url_parse.hpp), not taken from
// `url` as given, so a URL that Boost.URL misread ("https://10.0.0.1.nip.io/" taken for the
// address 10.0.0.1, "wss://host:443x/" taken for port 443) is read right or refused here.
//
// Fails with `invalid_url`: text that `parse_absolute_url` refuses; another scheme; no host; a
// host that is not an IP address or a DNS-style name (letters, digits, "-", "_", "." in labels
// that are not empty, one trailing dot allowed); a port that is not 1 to 65535 in digits. A
// host name that percent-decodes to a dotted quad ("%31.0.0.1"), or is one with a trailing dot
// ("127.0.0.1."), is taken for that address (`dotted_quad_host`), host and Host header without
// the dot. An empty port ("host:") means the default. User information in the URL is ignored: it is
// never sent.
[[nodiscard]] boost::system::result<endpoint, net_error> make_endpoint(boost::urls::url_view url,
                                                                       url_family family);

}  // namespace quillora::net
