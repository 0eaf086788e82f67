#include "backend/auth/desktop_api_url.hpp"

#include <string>

#include "backend/net/endpoint.hpp"
#include "backend/net/url_parse.hpp"

namespace quillora::auth {

boost::system::result<boost::urls::url, DesktopAuthError> validate_desktop_api_url(
    std::string_view text) {
  constexpr auto k_unavailable = DesktopAuthError::desktop_api_unavailable();

  auto parsed = net::parse_absolute_url(text);
  if (!parsed) {
    return k_unavailable;
  }
  boost::urls::url u = std::move(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  u.normalize_path();

  if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return k_unavailable;
  }
  const auto path = u.encoded_path();
  if (path != "/" && !path.empty()) {
    return k_unavailable;
  }
  // The scheme, host and port rule is the one every connection applies, so a URL accepted here
  // is one the program can connect to.
  if (!net::make_endpoint(u, net::url_family::http)) {
    return k_unavailable;
  }
  if (u.has_port() && u.port().empty()) {
    u.remove_port();
  }
  if (path.empty()) {
    u.set_path_absolute(true);
  }
  // Read back through the one parse, so that the text and the parts agree for whoever reads
  // the text again.
  auto checked = net::parse_absolute_url(u.buffer());
  if (!checked) {
    return k_unavailable;
  }
  return std::move(*checked);
}

}  // namespace quillora::auth
