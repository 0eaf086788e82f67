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
  // The host as it is resolved and verified: a lower-level host name, or an IP address without
  // the brackets of a URL.
  std::string host;
  bool host_is_ip = false;
  std::string port;         // decimal; the scheme's default when the URL names none
  std::string host_header;  // the Host header: the host as written in a URL, plus ":port" if given
  std::string target;       // the path ("/" when empty) and "?query"; the fragment is never sent
};

// Applies the one scheme rule of the program: TLS (https, wss) always passes; plain http or ws
// passes only for a local host (`is_local_host`), and is refused here, before any connection
// is made, with `insecure_scheme`. A URL without a host, with a host that is not a plain DNS name
// or IP address, with a bad port, or with another scheme fails with `invalid_url`. User
// information in the URL is ignored: it is never sent.
[[nodiscard]] boost::system::result<endpoint, net_error> make_endpoint(boost::urls::url_view url,
                                                                       url_family family);

}  // namespace quillora::net
