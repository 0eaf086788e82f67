#pragma once

#include <optional>
#include <string_view>

namespace quillora::net {

// The one rule that decides whether a host may be reached over plain http/ws.
//
// Local means: the name "localhost" in any ASCII letter case, an IPv4 address in 127.0.0.0/8
// written as four decimal octets (RFC 3986 form, as Boost.URL recognises it) with or without one
// trailing dot (`dotted_quad_host`), or the IPv6 loopback address ::1, written with or without
// the square brackets of a URL authority.
//
// `host` is the host exactly as a parsed URL gives it (`boost::urls::url_view::host()`, which
// percent-decodes and keeps the brackets of an IP literal; `host_address()`, without brackets,
// works as well). No port, no white space, no zone identifier, no trailing dot after a name:
// anything else is not local. The rule fails closed: an unusual spelling that a resolver might
// still map to the loopback interface ("127.1", "0x7f.0.0.1", "localhost.", "127.0.0.1..",
// "::ffff:127.0.0.1") counts as remote, which only means it must use TLS.
//
// Callers with a narrower set (for instance exactly "127.0.0.1" or "localhost") check that on top
// of this function, never instead of it. Pure and thread-safe.
[[nodiscard]] bool is_local_host(std::string_view host) noexcept;

// The IPv4 address that `host` names when it is a dotted quad (four decimal octets, RFC 3986
// form), with or without one trailing dot: "127.0.0.1." is the address 127.0.0.1, as a WHATWG URL
// parser takes it (its IPv4 parser drops one empty last part). The result views `host` without
// that dot. Anything else, two trailing dots included, is no address: nullopt. Pure.
[[nodiscard]] std::optional<std::string_view> dotted_quad_host(std::string_view host) noexcept;

}  // namespace quillora::net
