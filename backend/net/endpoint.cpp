#include "backend/net/endpoint.hpp"

#include <string_view>

#include <boost/url/scheme.hpp>

#include "backend/net/local_host.hpp"
#include "backend/net/url_parse.hpp"

namespace quillora::net {

namespace {

bool is_host_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Only digits, 1 to 65535. An empty port (as in "host:") means the default.
bool parse_port(std::string_view text, std::string& out) noexcept {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return false;
  }
  out = std::to_string(value);
  return true;
}

// Letters, digits, "-", "_" and ".", in labels that are not empty; one trailing dot (the root)
// is allowed, as in "relay.example.com.".
bool is_host_name(std::string_view name) noexcept {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (name.empty() || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    if (!is_host_name_char(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

boost::system::result<endpoint, net_error> make_endpoint(boost::urls::url_view given,
                                                         url_family family) {
  namespace urls = boost::urls;
  // The parts are read again from the URL's text, so that a URL that Boost.URL parsed wrongly
  // (see url_parse.hpp) reaches no connection with them.
  auto checked = parse_absolute_url(given.buffer());
  if (!checked) {
    return make_net_error(net_error_kind::invalid_url, "The URL is not a valid absolute URL");
  }
  const urls::url_view url = *checked;
  const char* secure_name = family == url_family::http ? "https" : "wss";
  const char* plain_name = family == url_family::http ? "http" : "ws";
  const urls::scheme secure_id =
      family == url_family::http ? urls::scheme::https : urls::scheme::wss;
  const urls::scheme plain_id = family == url_family::http ? urls::scheme::http : urls::scheme::ws;

  endpoint result;
  if (url.scheme_id() == secure_id) {
    result.tls = true;
  } else if (url.scheme_id() == plain_id) {
    result.tls = false;
  } else {
    return make_net_error(net_error_kind::invalid_url, std::string("The URL scheme must be ") +
                                                           secure_name + " (or " + plain_name +
                                                           " for a local host)");
  }

  if (!url.has_authority() || url.encoded_host().empty()) {
    return make_net_error(net_error_kind::invalid_url, "The URL has no host");
  }

  switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      result.host = url.host_address();
      result.host_is_ip = true;
      break;
    case urls::host_type::name: {
      result.host = url.host_name();
      // A name whose percent-decoding is a dotted quad ("%31.0.0.1"), or a dotted quad with one
      // trailing dot ("127.0.0.1."), is that address, as the resolver and a WHATWG parser take
      // it; it is verified and sent as one, without the dot.
      if (const auto quad = dotted_quad_host(result.host)) {
        result.host = std::string(*quad);
        result.host_is_ip = true;
        break;
      }
      if (!is_host_name(result.host)) {
        return make_net_error(net_error_kind::invalid_url, "The URL host is not a valid host name");
      }
      break;
    }
    default:
      return make_net_error(net_error_kind::invalid_url, "The URL host is not supported");
  }

  if (!result.tls && !is_local_host(result.host)) {
    return make_net_error(net_error_kind::insecure_scheme,
                          std::string("Plain ") + plain_name +
                              " is allowed only for a local host; " + result.host +
                              " must be reached over " + secure_name);
  }

  result.host_header =
      url.host_type() == urls::host_type::ipv6 ? "[" + result.host + "]" : result.host;
  if (url.has_port() && !url.port().empty()) {
    if (!parse_port(url.port(), result.port)) {
      return make_net_error(net_error_kind::invalid_url, "The URL port is not valid");
    }
    result.host_header += ":" + result.port;
  } else {
    result.port = result.tls ? "443" : "80";
  }

  result.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) {
    result.target += "?";
    result.target += url.encoded_query();
  }
  return result;
}

}  // namespace quillora::net
