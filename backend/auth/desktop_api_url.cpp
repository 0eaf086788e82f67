#include <algorithm>
#include <string>

#include <boost/url/parse.hpp>

#include "backend/auth/desktop_api_url.hpp"
#include "backend/net/local_host.hpp"

namespace quillora::auth {

namespace {

// A decoded name host must be a plain ASCII name: no controls, no space, none of the characters
// that a browser forbids in a domain, and nothing outside ASCII (no IDNA mapping is done here).
bool is_acceptable_name_host(std::string_view host) noexcept
{
    if (host.empty()) {
        return false;
    }
    constexpr std::string_view k_forbidden = " #%/:<>?@[\\]^|";
    return std::none_of(host.begin(), host.end(), [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u >= 0x7f || k_forbidden.find(c) != std::string_view::npos;
    });
}

bool is_acceptable_port(const boost::urls::url& u) noexcept
{
    const auto port = u.port();
    if (port.empty()) {
        return true;
    }
    // Leading zeros are harmless, so only the value counts.
    unsigned long value = 0;
    for (char c : port) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    return true;
}

} // namespace

boost::system::result<boost::urls::url, DesktopAuthError> validate_desktop_api_url(std::string_view text)
{
    constexpr auto k_unavailable = DesktopAuthError::desktop_api_unavailable();

    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return k_unavailable;
    }
    boost::urls::url u(*parsed);
    u.normalize_scheme();
    u.normalize_authority();
    u.normalize_path();

    if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
        return k_unavailable;
    }
    if (!u.has_authority()) {
        return k_unavailable;
    }
    const auto path = u.encoded_path();
    if (path != "/" && !path.empty()) {
        return k_unavailable;
    }
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
        break;
    case boost::urls::host_type::name:
        if (!is_acceptable_name_host(u.host())) {
            return k_unavailable;
        }
        break;
    default:
        return k_unavailable;
    }
    if (!is_acceptable_port(u)) {
        return k_unavailable;
    }
    if (u.has_port() && u.port().empty()) {
        u.remove_port();
    }

    const auto scheme = u.scheme_id();
    const bool allowed = scheme == boost::urls::scheme::https ||
                         (scheme == boost::urls::scheme::http && net::is_local_host(u.host()));
    if (!allowed) {
        return k_unavailable;
    }
    if (path.empty()) {
        u.set_path_absolute(true);
    }
    return u;
}

} // namespace quillora::auth
