#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "backend/net/local_host.hpp"

namespace quillora::net {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_local_host(std::string_view host) noexcept
{
    if (equals_ignoring_ascii_case(host, "localhost")) {
        return true;
    }
    if (auto v4 = boost::urls::parse_ipv4_address(host)) {
        return v4->is_loopback();
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (auto v6 = boost::urls::parse_ipv6_address(host)) {
        return v6->is_loopback();
    }
    return false;
}

} // namespace quillora::net
