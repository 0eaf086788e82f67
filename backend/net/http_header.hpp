#pragma once

#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/net/net_error.hpp"

namespace quillora::net {

// One request header as a caller gives it. A `sensitive` header (Authorization with a key or a
// proof, for instance) is sent like any other, but its value is never written by this layer:
// not in an error text, not in a diagnostic, not by operator<<. The layer writes no header value
// anywhere at all; the flag makes that promise explicit for the caller and for printing.
struct http_header {
  std::string name;
  std::string value;
  bool sensitive = false;
};

[[nodiscard]] http_header make_header(std::string name, std::string value);
[[nodiscard]] http_header make_sensitive_header(std::string name, std::string value);

// Prints "Name: value", or "Name: [sensitive]" for a sensitive header.
std::ostream& operator<<(std::ostream& out, const http_header& header);

// A header name must be a non-empty HTTP token (RFC 9110 tchar). A value may hold visible ASCII,
// space, horizontal tab and bytes 0x80 to 0xFF; CR, LF, NUL, the other bytes below 0x20 and 0x7F
// are refused, so that no caller-supplied text can split or add a header line.
[[nodiscard]] bool is_valid_header_name(std::string_view name) noexcept;
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;

// Checks every header, and refuses names in `reserved` (compared without regard to ASCII case):
// the headers that the client itself writes (Host, Content-Length, the upgrade headers). The
// error (kind `invalid_header`) names the header when its name is valid, never its value.
[[nodiscard]] boost::system::result<void, net_error> check_headers(
    std::span<const http_header> headers, std::initializer_list<std::string_view> reserved);

// ASCII case-insensitive comparison, as header names are compared.
[[nodiscard]] bool header_name_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace quillora::net
