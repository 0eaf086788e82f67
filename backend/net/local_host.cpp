/*
 * Decides whether a host is the local machine by its text alone, trying the name, then IPv4, then
 * IPv6, without any lookup.
 */
#include "backend/net/local_host.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "backend/text/ascii.hpp"

namespace quillora::net {

bool is_local_host(std::string_view host) noexcept {
  if (text::equals_ignoring_ascii_case(host, "localhost")) {
    return true;
  }
  if (const auto quad = dotted_quad_host(host)) {
    // Can be dereferenced unchecked, since `dotted_quad_host` returns only text that has parsed as
    // an address.
    return boost::urls::parse_ipv4_address(*quad)->is_loopback();
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]" has 5 characters; the 3 from index 1 are "::1".
    host = host.substr(1, host.size() - 2);
  }
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    return v6->is_loopback();
  }
  return false;
}

std::optional<std::string_view> dotted_quad_host(std::string_view host) noexcept {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  if (!boost::urls::parse_ipv4_address(host)) {
    return std::nullopt;
  }
  return host;
}

}  // namespace quillora::net
