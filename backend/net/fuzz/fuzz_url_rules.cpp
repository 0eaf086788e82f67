// Feeds arbitrary text to the one URL parse and to the endpoint rule built on it.
//
// Checks, for every URL that `parse_absolute_url` accepts:
//  - its text is the input, and the authority in it is followed by nothing, "/", "?" or "#";
//  - its parts (scheme, user information, host, port, path, query, fragment) put back together
//    give the input exactly, and that text parses again to the same parts and host type;
//  - where `make_endpoint` accepts it (as https/http, then as wss/ws): the host is not empty and
//    is taken for an address exactly when it is one, the port is 1 to 65535 in digits, the
//    target begins with "/" and holds no fragment; and "scheme://" + Host header + target, read
//    again, leads to the same host, port, target and TLS choice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/url.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/url_parse.hpp"

namespace {

namespace urls = boost::urls;
using quillora::net::endpoint;
using quillora::net::make_endpoint;
using quillora::net::parse_absolute_url;
using quillora::net::url_family;

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::string reassembled(const urls::url_view& url) {
  std::string out(url.scheme());
  out += ':';
  if (url.has_authority()) {
    out += "//";
    if (url.has_userinfo()) {
      out += url.encoded_userinfo();
      out += '@';
    }
    out += url.encoded_host();
    if (url.has_port()) {
      out += ':';
      out += url.port();
    }
  }
  out += url.encoded_path();
  if (url.has_query()) {
    out += '?';
    out += url.encoded_query();
  }
  if (url.has_fragment()) {
    out += '#';
    out += url.encoded_fragment();
  }
  return out;
}

void require_same_parts(const urls::url_view& a, const urls::url_view& b) {
  require(a.scheme() == b.scheme());
  require(a.has_authority() == b.has_authority());
  require(a.has_userinfo() == b.has_userinfo() && a.encoded_userinfo() == b.encoded_userinfo());
  require(a.host_type() == b.host_type() && a.encoded_host() == b.encoded_host());
  require(a.has_port() == b.has_port() && a.port() == b.port());
  require(a.encoded_path() == b.encoded_path());
  require(a.has_query() == b.has_query() && a.encoded_query() == b.encoded_query());
  require(a.has_fragment() == b.has_fragment() && a.encoded_fragment() == b.encoded_fragment());
}

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') {
    return false;
  }
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

void check_endpoint(const urls::url_view& url, url_family family) {
  auto target = make_endpoint(url, family);
  if (!target) {
    return;
  }
  const endpoint& e = *target;
  require(!e.host.empty());
  const bool address = urls::parse_ipv4_address(e.host) || urls::parse_ipv6_address(e.host);
  require(e.host_is_ip == address);
  require(is_port(e.port));
  require(!e.target.empty() && e.target.front() == '/');
  require(e.target.find('#') == std::string::npos);

  std::string again_text(url.scheme());
  again_text += "://";
  again_text += e.host_header;
  again_text += e.target;
  auto again = parse_absolute_url(again_text);
  require(again.has_value());
  auto again_target = make_endpoint(*again, family);
  require(again_target.has_value());
  require(again_target->host == e.host && again_target->host_is_ip == e.host_is_ip);
  require(again_target->port == e.port && again_target->target == e.target);
  require(again_target->tls == e.tls && again_target->host_header == e.host_header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_absolute_url(text);
  if (!parsed) {
    return 0;
  }
  const urls::url_view url = *parsed;
  require(url.buffer() == text);
  if (url.has_authority()) {
    const std::size_t after = url.scheme().size() + 3 + url.encoded_authority().size();
    require(after == text.size() ||
            std::string_view("/?#").find(text[after]) != std::string_view::npos);
  }
  const std::string rebuilt = reassembled(url);
  require(rebuilt == text);
  auto again = parse_absolute_url(rebuilt);
  require(again.has_value());
  require_same_parts(url, *again);

  check_endpoint(url, url_family::http);
  check_endpoint(url, url_family::websocket);
  return 0;
}
